#include "loopback.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace tavtest {

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) +
           "." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string SidePair::xText() const { return dotted(x); }
std::string SidePair::yText() const { return dotted(y); }

SidePair sidesForCurrentTest(int salt) {
    const testing::TestInfo *info =
        testing::UnitTest::GetInstance()->current_test_info();
    // TAVMTL_TEST_SALT moves a whole run to other addresses, for two runs of
    // the same suite at once (two build flavours, say).
    const char *runSalt = getenv("TAVMTL_TEST_SALT");
    std::string name = std::string(info->test_suite_name()) + "." + info->name() +
                       "#" + std::to_string(salt) + "#" + (runSalt ? runSalt : "");
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h = (h ^ c) * 16777619u;
    }
    // 127.1-250.0-255.2-241, never 127.0.0.x, and the Y address right after.
    uint32_t second = 1 + (h % 250);
    uint32_t third = (h >> 8) & 0xFF;
    uint32_t fourth = 2 + 2 * ((h >> 16) % 120);
    uint32_t x = (127u << 24) | (second << 16) | (third << 8) | fourth;
    return SidePair{x, x + 1};
}

} // namespace tavtest
