// Progress of a divided transfer on stderr: a bar redrawn in place on a
// terminal, plain lines at every tenth when asked for, nothing otherwise.
#ifndef TAVMSCTL_PROGRESS_H
#define TAVMSCTL_PROGRESS_H

#include <stdint.h>

#include <chrono>
#include <string>

namespace tavctl {

class Progress {
public:
    enum Mode { kAuto, kBar, kPlain, kNone };
    // kAuto draws a bar when stderr is a terminal and stays silent
    // otherwise, as git does.
    Progress(std::string what, Mode mode);
    ~Progress();
    // `total` may be an estimate; 0 when not known yet.
    void update(uint64_t done, uint64_t total);
    void finish(uint64_t done);
    // Leaves the terminal as it was before the bar: the line cleared.
    void abandon();

    static Mode parseMode(const std::string &text);

    // The bar's line for a terminal of `columns` columns (0: unknown);
    // never wider than columns - 1, so the terminal does not wrap it.
    std::string barLine(uint64_t done, uint64_t total, bool final, int columns) const;

private:
    std::string figures(uint64_t done, uint64_t total, bool final) const;

    std::string what_;
    Mode mode_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    int lastTenth_ = -1;
    bool drawn_ = false;
};

std::string humanBytes(double bytes);

} // namespace tavctl

#endif
