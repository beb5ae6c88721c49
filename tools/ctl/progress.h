// Progress of a divided transfer on stderr: a bar redrawn in place on a
// terminal, plain lines at every tenth when asked for, nothing otherwise.
#ifndef TAVMSCTL_PROGRESS_H
#define TAVMSCTL_PROGRESS_H

#include <stdint.h>

#include <chrono>
#include <string>

namespace tavctl {

// What the bar's line shows at one moment.
struct ProgressState {
    uint64_t done = 0;
    uint64_t total = 0;  // 0 when not known yet
    double seconds = 0;  // since the transfer started
    bool final = false;  // done: the time taken instead of the time left
};

// The bar's line for a terminal of `columns` columns (0: unknown). It is
// never wider than columns - 1, so the terminal does not wrap it; where
// everything does not fit, whole fields go, the least important first,
// and the bar grows with the room left, up to a limit.
std::string barLine(const std::string &what, const ProgressState &state, int columns);

// The same fields without the bar, whole, for a line of its own.
std::string plainLine(const std::string &what, const ProgressState &state);

// What redraws the line in place: a carriage return, the line, then either
// the escape that clears the rest of the terminal's line or, where escapes
// would show, spaces over what is left of the previous line (as long as
// `previousLength`); with `keep` the line stays and a new line follows.
std::string redrawText(const std::string &line, size_t previousLength, bool escapes, bool keep);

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

private:
    ProgressState stateAt(uint64_t done, uint64_t total, bool final) const;
    static size_t previousReach();
    // Draws the line; false when stderr refused it.
    bool draw(const std::string &line, bool keep);
    // Draws the line; a failure ends the command (StreamFailed).
    void show(const std::string &line, bool keep);

    std::string what_;
    Mode mode_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    int lastTenth_ = -1;
    bool drawn_ = false;
    size_t drawnLength_ = 0;
};

std::string humanBytes(double bytes);

} // namespace tavctl

#endif
