#include "base/files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>

namespace tavsim {

namespace fs = std::filesystem;

namespace {
// What `path` is; not_found also when it cannot be looked at, which the
// open that follows then reports with its reason.
fs::file_type typeOf(const std::string &path) {
    std::error_code ignored;
    return fs::status(path, ignored).type();
}

std::string notA(fs::file_type type, const char *wanted) {
    return type == fs::file_type::directory ? "is a directory"
                                            : std::string("is not a ") + wanted;
}

// Whether fopen(path, mode) works; the system's reason when it does not.
std::string openProblem(const std::string &path, const char *mode) {
    FILE *file = fopen(path.c_str(), mode);
    if (!file) {
        return strerror(errno);
    }
    fclose(file);
    return "";
}
} // namespace

std::string directoryProblem(const std::string &path) {
    fs::file_type type = typeOf(path);
    if (type == fs::file_type::not_found) {
        return "no such directory";
    }
    return type == fs::file_type::directory ? "" : "is not a directory";
}

std::string inputProblem(const std::string &path) {
    fs::file_type type = typeOf(path);
    if (type != fs::file_type::not_found && type != fs::file_type::regular) {
        return notA(type, "regular file");
    }
    return openProblem(path, "rb");  // the system's reason: missing, or no access
}

std::string outputProblem(const std::string &path) {
    fs::file_type type = typeOf(path);
    if (type == fs::file_type::not_found || type == fs::file_type::regular) {
        return "";
    }
    return notA(type, "regular file");
}

std::string streamProblem(const std::string &path) {
    fs::file_type type = typeOf(path);
    if (type == fs::file_type::fifo || type == fs::file_type::character) {
        return "";
    }
    return outputProblem(path);
}

std::string creationProblem(const std::string &path) {
    const bool existed = typeOf(path) != fs::file_type::not_found;
    std::string problem = outputProblem(path);
    if (problem.empty()) {
        problem = openProblem(path, "ab");
    }
    if (problem.empty() && !existed) {
        remove(path.c_str());
    }
    return problem;
}

} // namespace tavsim
