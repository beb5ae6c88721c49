// Feeds every file of the given directories (and every file named) to the
// fuzz target once, in name order, so the seed corpus and any crash input
// kept beside it run in the normal test suite on every compiler.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
namespace tavfuzz {
// Inputs so far whose conversation got past its connect.
size_t connectedInputs();
} // namespace tavfuzz

namespace fs = std::filesystem;

static std::vector<fs::path> inputsOf(const fs::path &path) {
    std::vector<fs::path> inputs;
    if (fs::is_directory(path)) {
        for (const fs::directory_entry &e : fs::directory_iterator(path)) {
            if (e.is_regular_file()) {
                inputs.push_back(e.path());
            }
        }
        std::sort(inputs.begin(), inputs.end());
    } else {
        inputs.push_back(path);
    }
    return inputs;
}

// With --expect-connects, every named input and directory together must
// hold one conversation that gets past its connect: the seed corpus does,
// so a run where none does means the fake network has stopped serving the
// library (the target would then fuzz failed connects alone).
int main(int argc, char **argv) {
    size_t replayed = 0;
    int first = 1;
    const bool expectConnects = argc > 1 && std::string(argv[1]) == "--expect-connects";
    if (expectConnects) {
        ++first;
    }
    for (int i = first; i < argc; ++i) {
        for (const fs::path &input : inputsOf(argv[i])) {
            std::ifstream file(input, std::ios::binary);
            if (!file) {
                fprintf(stderr, "cannot read %s\n", input.string().c_str());
                return 1;
            }
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    printf("replayed %zu inputs, %zu of them connected\n", replayed, tavfuzz::connectedInputs());
    // An empty corpus would make this test pass without testing anything.
    if (replayed == 0) {
        return 1;
    }
    if (expectConnects && tavfuzz::connectedInputs() == 0) {
        fprintf(stderr, "no input got past its connect\n");
        return 1;
    }
    return 0;
}
