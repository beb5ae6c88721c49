#include "base/logger.h"

#include "base/files.h"
#include "tool_platform.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace tavsim {

Logger::Logger(const std::string &path, bool echo) : path_(path), echo_(echo) {}

bool Logger::open(std::string &error) {
    // A log save streams the file back, so it must be a regular file: a
    // pipe would be drained, and opening one would wait for a reader.
    std::string problem = outputProblem(path_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (problem.empty() && !file_) {
        file_ = fopen(path_.c_str(), "ab");
        if (!file_) {
            problem = strerror(errno);
        }
    }
    if (!problem.empty()) {
        error = path_ + ": " + problem;
    }
    return problem.empty();
}

Logger::~Logger() {
    if (file_) {
        fclose(file_);
    }
}

void Logger::line(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const std::string stamp = localTimeNow(' ');
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        fprintf(file_, "%s %s\n", stamp.c_str(), message);
        fflush(file_);
    }
    if (echo_) {
        fprintf(stderr, "tavms-sim: %s %s\n", stamp.c_str(), message);
    }
}

std::string localTimeNow(char separator) {
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    int millis = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         now.time_since_epoch()).count() % 1000);
    struct tm local = tavtools::localTime(seconds);
    char stamp[40];
    const std::string format = std::string("%Y-%m-%d") + separator + "%H:%M:%S";
    size_t n = strftime(stamp, sizeof stamp, format.c_str(), &local);
    snprintf(stamp + n, sizeof stamp - n, ".%03d", millis);
    return stamp;
}

std::vector<uint8_t> Logger::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ifstream in(path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace tavsim
