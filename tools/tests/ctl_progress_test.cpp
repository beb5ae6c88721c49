// The progress bar's line at every terminal width, and how each redraw
// replaces the line before it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "ctl_terminal.h"
#include "progress.h"

namespace {
constexpr uint64_t kMiB = 1048576;
} // namespace

// Every width from very narrow to very wide, at the start (no total yet),
// in the middle and at the end: the line never reaches the last column,
// and each field in it is whole: taking out the bar and every field shown
// leaves nothing but the spaces between them.
TEST(Progress, TheBarLineKeepsEveryFieldWholeAtEveryWidth) {
    struct State {
        tavctl::ProgressState state;
        std::vector<std::string> fields;  // in the order shown
    } states[] = {
        {{0, 0, 0, false}, {"backup", "0 B", "0 B/s", "--:-- left"}},
        {{uint64_t(19.5 * kMiB), 200 * kMiB, 1.5, false},
         {"backup", "19.5 MiB", "/ 200.0 MiB", "13.0 MiB/s", "0:14 left"}},
        {{200 * kMiB, 200 * kMiB, 12.5, true},
         {"backup", "200.0 MiB", "/ 200.0 MiB", "16.0 MiB/s", "12.5 s"}},
    };
    for (const State &s : states) {
        for (int columns : {1, 8, 20, 24, 40, 60, 80, 120, 200, 400}) {
            std::string line = tavctl::barLine("backup", s.state, columns);
            SCOPED_TRACE(std::to_string(columns) + " columns: '" + line + "'");
            EXPECT_LT(line.size(), size_t(columns));
            std::string rest = line;
            size_t open = rest.find('['), close = rest.find(']');
            if (open != std::string::npos) {
                ASSERT_NE(close, std::string::npos);
                EXPECT_EQ(rest.find_first_not_of("#-", open + 1), close);
                rest.replace(open, close + 1 - open, " ");
            }
            size_t from = 0;
            for (const std::string &field : s.fields) {
                size_t at = rest.find(field, from);
                if (at != std::string::npos) {
                    rest.replace(at, field.size(), std::string(field.size(), ' '));
                    from = at + field.size();
                }
            }
            EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << "left over: " << rest;
            EXPECT_EQ(line.empty(), columns <= 7) << "only a name too long is left out";
        }
    }
}

// Which fields a narrow window keeps, and how the bar grows with a wide
// one until it reaches its widest.
TEST(Progress, TheBarLineDropsTheLeastImportantFieldsAndGrowsTheBar) {
    tavctl::ProgressState middle{uint64_t(19.5 * kMiB), 200 * kMiB, 1.5, false};
    struct Case {
        int columns;
        std::string line;  // the whole line, or empty where the bar's width says it
        size_t barCells;   // between the brackets
    } cases[] = {
        {20, "backup 19.5 MiB", 0},
        {40, "backup 19.5 MiB / 200.0 MiB  0:14 left", 0},
        {60, "backup [#-----------------] 19.5 MiB / 200.0 MiB  0:14 left", 18},
        {64, "backup [----------] 19.5 MiB / 200.0 MiB  13.0 MiB/s  0:14 left", 10},
        {80, "", 26},
        {120, "", 66},
        {200, "", 100},
        {0, "", 26},  // unknown: as wide as 80 columns
    };
    for (const Case &c : cases) {
        std::string line = tavctl::barLine("backup", middle, c.columns);
        SCOPED_TRACE(std::to_string(c.columns) + " columns: '" + line + "'");
        if (c.line.empty()) {
            EXPECT_NE(line.find("] 19.5 MiB / 200.0 MiB  13.0 MiB/s  0:14 left"),
                      std::string::npos);
        } else {
            EXPECT_EQ(line, c.line);
        }
        size_t open = line.find('['), close = line.find(']');
        EXPECT_EQ(open == std::string::npos ? 0 : close - open - 1, c.barCells);
    }
}

// How a line replaces the one before it: with the terminal's escape, or,
// where that would show, by spaces over what the old line leaves; either
// way the terminal ends up showing the new line alone.
TEST(Progress, ARedrawLeavesNothingOfTheLineBefore) {
    struct Case {
        const char *what;
        std::string line;
        size_t previous;
        bool escapes, keep;
        std::string text;
    } cases[] = {
        {"escape", "ab", 5, true, false, "\rab\033[K"},
        {"escape, kept", "ab", 5, true, true, "\rab\033[K\n"},
        {"shorter, no escape", "ab", 5, false, false, "\rab   \rab"},
        {"longer, no escape", "abcdef", 5, false, false, "\rabcdef"},
        {"cleared, no escape", "", 3, false, false, "\r   \r"},
        {"cleared, escape", "", 3, true, false, "\r\033[K"},
        {"kept, no escape", "ab", 2, false, true, "\rab\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = tavctl::redrawText(c.line, c.previous, c.escapes, c.keep);
        EXPECT_EQ(text, c.text);
        std::string shown = shownLastLine(std::string(c.previous, 'x') + text);
        EXPECT_EQ(shown.substr(0, shown.find_last_not_of(' ') + 1), c.keep ? "" : c.line);
        EXPECT_EQ(text.find('\033') != std::string::npos, c.escapes);
    }
}
