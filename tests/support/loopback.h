// Loopback addresses of a test's own, so that tests listening on the fixed
// server port can run in parallel.
#ifndef TAVMS_TESTS_LOOPBACK_H
#define TAVMS_TESTS_LOOPBACK_H

#include <stdint.h>

#include <string>

namespace tavtest {

struct SidePair {
    uint32_t x;  // host order, 127.a.b.c
    uint32_t y;  // x + 1
    std::string xText() const;
    std::string yText() const;
};

// A pair in 127.0.0.0/8 derived from the running test's full name (plus a
// salt, for a test that needs several pairs).
SidePair sidesForCurrentTest(int salt = 0);
std::string dotted(uint32_t hostOrder);

} // namespace tavtest

#endif
