// Test access to the platform seam: replace single services for the length
// of a scope, and capture every event record and trace line.
#ifndef TAVMS_TESTS_SEAM_H
#define TAVMS_TESTS_SEAM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "counting_seam.h"
#include "platform/platform.h"

namespace tavtest {

// Restores the whole syscall table (and tracing) when it goes out of scope.
class SeamScope {
public:
    SeamScope() : saved_(tavms::platform::sys), trace_(tavms::platform::traceEnabled) {}
    ~SeamScope() {
        tavms::platform::sys = saved_;
        tavms::platform::traceEnabled = trace_;
    }
    SeamScope(const SeamScope &) = delete;
    SeamScope &operator=(const SeamScope &) = delete;

private:
    tavms::platform::Syscalls saved_;
    bool trace_;
};

struct EventRecord {
    unsigned short type;
    unsigned short category;
    unsigned long eventId;
    std::string line;
};

// Captures event records and traces while alive; one at a time per process.
class ReportCapture {
public:
    explicit ReportCapture(bool withTraces = false);
    ~ReportCapture();
    std::vector<EventRecord> events() const;
    std::vector<std::string> traces() const;
    // Event lines whose FUNC= field is `function` (without the class prefix
    // when it starts with an underscore or a lower-case letter).
    std::vector<std::string> linesOf(const std::string &function) const;
    // Whether an event record of `type` carries `message` as its message
    // field under the member `function`.
    bool has(unsigned short type, const std::string &function,
             const std::string &message) const;
    size_t count() const;
    void clear();

private:
    SeamScope scope_;
};

// The message field of a report line ("" when the line has none).
std::string messageOf(const std::string &line);
std::string functionOf(const std::string &line);
unsigned long long codeOf(const std::string &line);

// The library's clock from a script: the tick count returns `ticks` in
// turn, then the last one for good (inside a SeamScope). The deadlines the
// library keeps between pieces are tested against it, exactly and without
// waiting.
struct ScriptedClock {
    static void install(std::vector<uint32_t> ticks);
    // How often the library has read the clock since the install.
    static size_t reads();
};

} // namespace tavtest

#endif
