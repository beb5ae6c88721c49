#include "progress.h"

#include <stdio.h>

#include <algorithm>

#include "tool_platform.h"

namespace tavctl {

using Clock = std::chrono::steady_clock;

namespace {
constexpr int kDefaultColumns = 80;
constexpr int kWidestBar = 40;
constexpr int kNarrowestBar = 10;
} // namespace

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

// "1.0 MiB / 3.0 MiB  20.1 MiB/s  0:01 left"
std::string Progress::figures(uint64_t done, uint64_t total, bool final) const {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    std::string out = humanBytes(double(done));
    if (total) {
        out += " / " + humanBytes(double(total));
    }
    out += "  " + humanBytes(rate) + "/s";
    char tail[48];
    if (final) {
        snprintf(tail, sizeof tail, "  %.1f s", seconds);
    } else if (total && rate > 0 && done <= total) {
        long left = long(double(total - done) / rate + 0.5);
        snprintf(tail, sizeof tail, "  %ld:%02ld left", left / 60, left % 60);
    } else {
        snprintf(tail, sizeof tail, "  --:-- left");
    }
    return out + tail;
}

std::string Progress::barLine(uint64_t done, uint64_t total, bool final, int columns) const {
    // The last column stays free: writing into it makes some terminals
    // wrap to the next line.
    size_t room = size_t((columns > 0 ? columns : kDefaultColumns) - 1);
    std::string text = figures(done, total, final);
    std::string head = what_ + " ";
    size_t fixed = head.size() + 3 + text.size();  // "[", "] ", then the figures
    if (fixed + kNarrowestBar <= room) {
        size_t width = std::min<size_t>(kWidestBar, room - fixed);
        size_t filled = total ? size_t(double(width) * double(done) / double(total)) : 0;
        filled = filled > width ? width : filled;
        return head + "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
               text;
    }
    // Too narrow for a bar: the figures alone, cut to fit.
    std::string line = head + text;
    return line.size() > room ? line.substr(0, room) : line;
}

void Progress::update(uint64_t done, uint64_t total) {
    if (mode_ == kNone) {
        return;
    }
    if (mode_ == kBar) {
        // Redrawing more often than this only costs time on slow terminals.
        if (Clock::now() - lastDraw_ < std::chrono::milliseconds(100)) {
            return;
        }
        lastDraw_ = Clock::now();
        // Asked for at every draw, so a resized window is followed.
        std::string line = barLine(done, total, false, tavtools::stderrColumns());
        fprintf(stderr, "\r%s\033[K", line.c_str());
        fflush(stderr);
        drawn_ = true;
        return;
    }
    int tenth = total ? int(10 * double(done) / double(total)) : -1;
    if (tenth > lastTenth_) {
        lastTenth_ = tenth;
        fprintf(stderr, "%s %s\n", what_.c_str(), figures(done, total, false).c_str());
    }
}

void Progress::finish(uint64_t done) {
    if (mode_ == kBar) {
        std::string line = barLine(done, done, true, tavtools::stderrColumns());
        fprintf(stderr, "\r%s\033[K\n", line.c_str());
    } else if (mode_ == kPlain) {
        fprintf(stderr, "%s %s\n", what_.c_str(), figures(done, done, true).c_str());
    }
    fflush(stderr);
    drawn_ = false;
    mode_ = kNone;
}

void Progress::abandon() {
    if (drawn_) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        drawn_ = false;
    }
    mode_ = kNone;
}

} // namespace tavctl
