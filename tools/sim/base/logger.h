// The simulator's log: one time-stamped line per event, appended to the
// server log file (the file that a log save streams) and echoed to stderr.
#ifndef TAVMS_SIM_LOGGER_H
#define TAVMS_SIM_LOGGER_H

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace tavsim {

class Logger {
public:
    // Lines go only to stderr (when echoed) until open() succeeds.
    Logger(const std::string &path, bool echo);
    ~Logger();
    // Opens the log file for appending; false with the path and the reason
    // in `error` when it cannot be (a directory, a device, no such folder).
    bool open(std::string &error);
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // The whole log file as it stands now.
    std::vector<uint8_t> snapshot();

private:
    std::mutex mutex_;
    std::string path_;
    FILE *file_ = nullptr;
    bool echo_;
};

// The local time to the millisecond, as 2026-01-31 12:00:00.000 with
// `separator` between the date and the time.
std::string localTimeNow(char separator);

} // namespace tavsim

#endif
