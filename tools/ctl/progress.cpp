#include "progress.h"

#include <stdio.h>
#include <unistd.h>

namespace tavctl {

using Clock = std::chrono::steady_clock;

Progress::Mode Progress::parseMode(const std::string &text) {
    return text == "bar" ? kBar : text == "plain" ? kPlain : text == "none" ? kNone : kAuto;
}

Progress::Progress(std::string what, Mode mode)
    : what_(std::move(what)), mode_(mode), start_(Clock::now()), lastDraw_() {
    if (mode_ == kAuto) {
        mode_ = isatty(fileno(stderr)) ? kBar : kPlain;
    }
}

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

std::string Progress::line(uint64_t done, uint64_t total, bool final) const {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    std::string out = what_ + " ";
    if (mode_ == kBar) {
        const int width = 30;
        int filled = total ? int(width * double(done) / double(total)) : 0;
        filled = filled > width ? width : filled;
        out += "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '-') + "] ";
    }
    out += humanBytes(double(done));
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
        fprintf(stderr, "\r%s\033[K", line(done, total, false).c_str());
        fflush(stderr);
        return;
    }
    int tenth = total ? int(10 * double(done) / double(total)) : -1;
    if (tenth > lastTenth_) {
        lastTenth_ = tenth;
        fprintf(stderr, "%s\n", line(done, total, false).c_str());
    }
}

void Progress::finish(uint64_t done) {
    if (mode_ == kNone) {
        return;
    }
    fprintf(stderr, mode_ == kBar ? "\r%s\033[K\n" : "%s\n", line(done, done, true).c_str());
    fflush(stderr);
}

} // namespace tavctl
