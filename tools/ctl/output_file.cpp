// Writing records and downloads (output_file.h).
#include "output_file.h"

#include <errno.h>
#include <string.h>

#include <random>

#include "streams.h"
#include "tool_platform.h"

namespace tavctl {

std::string outputDirectoryProblem(const std::string &path) {
    if (path.empty() || path == kStandardStream ||
        tavtools::pathKind(tavtools::resolveLinks(path)) != tavtools::PathKind::kDirectory) {
        return "";
    }
    return path + ": is a directory; --out names the file to write";
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string &error) {
    discard();
    given_ = path == kStandardStream ? "stdout" : path;
    if (path.empty()) {
        error = "--out: give the name of the file to write (or - for stdout)";
        return false;
    }
    if (path == kStandardStream) {
        return openStdout();
    }
    path_ = tavtools::resolveLinks(path);
    switch (tavtools::pathKind(path_)) {
    case tavtools::PathKind::kDirectory:
        error = outputDirectoryProblem(path);
        return false;
    case tavtools::PathKind::kOther:
        return openInPlace(error);
    default:
        return openPart(error);
    }
}

std::string OutputFile::failure(int reason) const { return given_ + ": " + strerror(reason); }

bool OutputFile::openStdout() {
    tavtools::setBinary(stdout);
    file_ = stdout;
    return true;
}

// What the user asked to write into as it is: a device or FIFO is no file
// to replace, and a file in a folder closed to new files can only be
// overwritten.
bool OutputFile::openInPlace(std::string &error) {
    file_ = fopen(path_.c_str(), "wb");
    if (!file_) {
        error = failure(errno);
        return false;
    }
    return true;
}

namespace {
// Six letters and digits that make a part file's name this run's own.
std::string uniqueTag() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        tag += kLetters[pick(random)];
    }
    return tag;
}

// Names taken by other runs are skipped; past this many, something else
// is wrong with the folder.
constexpr int kPartNameTries = 100;
} // namespace

bool OutputFile::openPart(std::string &error) {
    int reason = EEXIST;
    for (int tries = 0; !file_ && reason == EEXIST && tries < kPartNameTries; ++tries) {
        partPath_ = path_ + "." + uniqueTag() + ".part";
        file_ = tavtools::createReplacement(partPath_, path_);
        reason = errno;
    }
    if (!file_) {
        partPath_.clear();
        bool folderClosed = reason == EACCES || reason == EPERM;
        if (folderClosed && tavtools::pathKind(path_) == tavtools::PathKind::kRegularFile) {
            return openInPlace(error);
        }
        error = failure(reason);
        return false;
    }
    // An interrupt that ends the program before commit() takes the partial
    // file with it.
    tavtools::removeOnInterrupt(partPath_.c_str());
    return true;
}

bool OutputFile::write(const void *data, size_t size, std::string &error) {
    if (size && fwrite(data, 1, size, file_) != size) {
        error = given_ + ": write error: " + strerror(errno);
        return false;
    }
    return true;
}

// Closes the file, stdout only flushed; false when what was written did
// not all get there.
bool OutputFile::closeFile() {
    FILE *file = file_;
    file_ = nullptr;
    if (file == stdout) {
        return fflush(stdout) == 0 && !ferror(stdout);
    }
    return fclose(file) == 0;
}

bool OutputFile::commit(std::string &error) {
    errno = 0;
    bool done = closeFile();
    if (!done) {
        error = given_ + ": write error: " + strerror(errno ? errno : EIO);
    } else if (!partPath_.empty()) {
        done = tavtools::replaceFile(partPath_, path_, error);
    }
    if (done && !partPath_.empty()) {
        // Renamed: nothing is left under the part's name to remove.
        tavtools::removeOnInterrupt(nullptr);
        partPath_.clear();
    }
    discard();
    return done;
}

void OutputFile::discard() {
    if (file_) {
        closeFile();
    }
    if (!partPath_.empty()) {
        remove(partPath_.c_str());
        tavtools::removeOnInterrupt(nullptr);
        partPath_.clear();
    }
}

} // namespace tavctl
