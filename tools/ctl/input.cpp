// Reading records, images and scripts (input.h).
#include "input.h"

#include <errno.h>
#include <string.h>

#include "streams.h"
#include "tool_platform.h"

namespace tavctl {

bool readStream(FILE *file, const std::string &name, Bytes &out, std::string &error) {
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    if (ferror(file)) {
        error = name + ": read error: " + strerror(errno);
        return false;
    }
    return true;
}

bool readFile(const std::string &path, Bytes &out, std::string &error) {
    if (path == kStandardStream) {
        tavtools::setBinary(stdin);
        return readStream(stdin, "stdin", out, error);
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = readStream(f, path, out, error);
    fclose(f);
    return ok;
}

bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error) {
    Bytes content;
    if (!readFile(path, content, error)) {
        return false;
    }
    if (content.size() > size) {
        error = path + ": " + std::to_string(content.size()) + " bytes, the record holds " +
                std::to_string(size);
        return false;
    }
    memset(out, 0, size);
    memcpy(out, content.data(), content.size());
    return true;
}

} // namespace tavctl
