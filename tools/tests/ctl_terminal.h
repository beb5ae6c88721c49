// What a terminal shows of the text a program writes to it.
#ifndef TAVMS_TOOLS_TESTS_CTL_TERMINAL_H
#define TAVMS_TOOLS_TESTS_CTL_TERMINAL_H

#include <algorithm>
#include <string>

namespace {
// What a terminal shows of `text` on the line where it ends: a carriage
// return goes back to the line's start, the rest overwrites, and the
// escape that clears to the end of the line does so.
inline std::string shownLastLine(const std::string &text) {
    std::string line;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            line.clear();
            column = 0;
        } else if (text[i] == '\r') {
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            line.resize(std::max(line.size(), column + 1), ' ');
            line[column++] = text[i];
        }
    }
    return line;
}
} // namespace

#endif
