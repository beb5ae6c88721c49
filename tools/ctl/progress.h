// Progress of a divided transfer on stderr: a bar redrawn in place on a
// terminal, plain lines at every tenth otherwise.
#ifndef TAVMSCTL_PROGRESS_H
#define TAVMSCTL_PROGRESS_H

#include <stdint.h>

#include <chrono>
#include <string>

namespace tavctl {

class Progress {
public:
    enum Mode { kAuto, kBar, kPlain, kNone };
    Progress(std::string what, Mode mode);
    // `total` may be an estimate; 0 when not known yet.
    void update(uint64_t done, uint64_t total);
    void finish(uint64_t done);

    static Mode parseMode(const std::string &text);

private:
    std::string line(uint64_t done, uint64_t total, bool final) const;

    std::string what_;
    Mode mode_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    int lastTenth_ = -1;
};

std::string humanBytes(double bytes);

} // namespace tavctl

#endif
