#include "progress.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "streams.h"
#include "tool_platform.h"

namespace tavctl {

using Clock = std::chrono::steady_clock;

namespace {
constexpr int kDefaultColumns = 80;
// Cells between the bar's brackets: fewer say too little to be worth the
// room, more only spread the same news over a wide window.
constexpr size_t kNarrowestBar = 10;
constexpr size_t kWidestBar = 100;
// A few redraws a second are as many as anyone reads, and cheap even on a
// slow console.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// How long a field survives a narrow terminal: the lowest goes first, and
// the name, the last, never goes alone.
enum Rank { kRateRank, kBarRank, kTotalRank, kTimeRank, kDoneRank, kNameRank };

// One field of the line, with the separator that goes before it. The bar
// has no text of its own: it takes the room the others leave.
struct Field {
    const char *gap;
    std::string text;
    Rank rank;
    bool shown = true;

    bool isBar() const { return rank == kBarRank; }
    size_t width() const { return strlen(gap) + (isBar() ? kNarrowestBar + 2 : text.size()); }
};

std::string timeText(const ProgressState &s, double rate) {
    char text[48];
    if (s.final) {
        snprintf(text, sizeof text, "%.1f s", s.seconds);
    } else if (s.total && rate > 0 && s.done <= s.total) {
        long left = long(double(s.total - s.done) / rate + 0.5);
        snprintf(text, sizeof text, "%ld:%02ld left", left / 60, left % 60);
    } else {
        snprintf(text, sizeof text, "--:-- left");
    }
    return text;
}

// "backup [###---] 1.0 MiB / 3.0 MiB  20.1 MiB/s  0:01 left"
std::vector<Field> fieldsOf(const std::string &what, const ProgressState &s) {
    double rate = s.seconds > 0 ? double(s.done) / s.seconds : 0;
    std::vector<Field> fields = {{"", what, kNameRank},
                                 {" ", "", kBarRank},
                                 {" ", humanBytes(double(s.done)), kDoneRank}};
    if (s.total) {
        fields.push_back({" / ", humanBytes(double(s.total)), kTotalRank});
    }
    fields.push_back({"  ", humanBytes(rate) + "/s", kRateRank});
    fields.push_back({"  ", timeText(s, rate), kTimeRank});
    return fields;
}

size_t widthOf(const std::vector<Field> &fields) {
    size_t width = 0;
    for (const Field &f : fields) {
        width += f.shown ? f.width() : 0;
    }
    return width;
}

// Hides fields, the least important first, until the rest fit in `room`;
// false when not even the name does.
bool fitFields(std::vector<Field> &fields, size_t room) {
    while (widthOf(fields) > room) {
        Field *least = nullptr;
        for (Field &f : fields) {
            if (f.shown && (!least || f.rank < least->rank)) {
                least = &f;
            }
        }
        if (least->rank == kNameRank) {
            return false;
        }
        least->shown = false;
    }
    return true;
}

std::string barText(const ProgressState &s, size_t cells) {
    size_t filled = s.total ? size_t(double(cells) * double(s.done) / double(s.total)) : 0;
    filled = std::min(filled, cells);
    return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
}

std::string joinFields(const std::vector<Field> &fields, const std::string &bar) {
    std::string line;
    for (const Field &f : fields) {
        if (f.shown) {
            line += f.gap + (f.isBar() ? bar : f.text);
        }
    }
    return line;
}
} // namespace

std::string humanBytes(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (bytes >= 1024 && u < 3) {
        bytes /= 1024;
        ++u;
    }
    char text[32];
    snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return text;
}

std::string barLine(const std::string &what, const ProgressState &state, int columns) {
    // The last column stays free: writing into it makes some terminals
    // wrap to the next line.
    size_t room = size_t(std::max(0, (columns > 0 ? columns : kDefaultColumns) - 1));
    std::vector<Field> fields = fieldsOf(what, state);
    if (!fitFields(fields, room)) {
        return std::string();
    }
    size_t cells = std::min(kWidestBar, kNarrowestBar + room - widthOf(fields));
    return joinFields(fields, barText(state, cells));
}

std::string plainLine(const std::string &what, const ProgressState &state) {
    std::vector<Field> fields = fieldsOf(what, state);
    for (Field &f : fields) {
        f.shown = !f.isBar();
    }
    return joinFields(fields, std::string());
}

std::string redrawText(const std::string &line, size_t previousLength, bool escapes, bool keep) {
    std::string text = "\r" + line;
    if (escapes) {
        text += "\033[K";
    } else if (previousLength > line.size()) {
        text += std::string(previousLength - line.size(), ' ') + "\r" + line;
    }
    return keep ? text + "\n" : text;
}

Progress::Mode Progress::parseMode(const std::string &text) {
    return text == "bar" ? kBar : text == "plain" ? kPlain : text == "none" ? kNone : kAuto;
}

Progress::Progress(std::string what, Mode mode)
    : what_(std::move(what)), mode_(mode), start_(Clock::now()), lastDraw_() {
    if (mode_ == kAuto) {
        mode_ = tavtools::stderrIsTerminal() ? kBar : kNone;
    }
}

Progress::~Progress() { abandon(); }

ProgressState Progress::stateAt(uint64_t done, uint64_t total, bool final) const {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return ProgressState{done, total, seconds, final};
}

// Spaces over the previous line reach no further than the console's line
// now, or they would wrap in a window that shrank.
size_t Progress::previousReach() {
    int columns = tavtools::stderrLineColumns();
    return columns > 0 ? size_t(columns - 1) : SIZE_MAX;
}

bool Progress::draw(const std::string &line, bool keep) {
    size_t previous = std::min(drawnLength_, previousReach());
    bool escapes = tavtools::stderrTakesEscapes();
    bool written = tavtools::writeStderr(redrawText(line, previous, escapes, keep));
    drawn_ = !keep && !line.empty();
    drawnLength_ = keep ? 0 : line.size();
    // An interrupt that ends the program at once clears what is drawn.
    std::string eraser = drawn_ ? redrawText("", std::min(drawnLength_, previousReach()), escapes,
                                             false)
                                : "";
    tavtools::eraseOnInterrupt(eraser.c_str());
    return written;
}

void Progress::show(const std::string &line, bool keep) {
    if (!draw(line, keep)) {
        // Nothing more is drawn, not even the clearing of the line.
        int reason = errno;
        mode_ = kNone;
        drawn_ = false;
        throw StreamFailed{Stream::kStderr, reason};
    }
}

void Progress::update(uint64_t done, uint64_t total) {
    if (mode_ == kNone) {
        return;
    }
    if (mode_ == kBar) {
        Clock::time_point now = Clock::now();
        if (now - lastDraw_ < kRedrawInterval) {
            return;
        }
        lastDraw_ = now;
        // The width is asked for at every draw, so a resized window is
        // followed.
        show(barLine(what_, stateAt(done, total, false), tavtools::stderrColumns()), false);
        return;
    }
    int tenth = total ? int(10 * double(done) / double(total)) : -1;
    if (tenth > lastTenth_) {
        lastTenth_ = tenth;
        writeErr(plainLine(what_, stateAt(done, total, false)) + "\n");
    }
}

void Progress::finish(uint64_t done) {
    Mode mode = mode_;
    mode_ = kNone;
    if (mode == kBar) {
        show(barLine(what_, stateAt(done, done, true), tavtools::stderrColumns()), true);
    } else if (mode == kPlain) {
        writeErr(plainLine(what_, stateAt(done, done, true)) + "\n");
    }
}

void Progress::abandon() {
    if (drawn_) {
        draw(std::string(), false);
    }
    mode_ = kNone;
}

} // namespace tavctl
