// The tools read an address one way only: what the command-line check
// accepts is exactly what the connect uses, and anything that another
// reader (inet_addr, inet_aton) would take in another base or cut short is
// refused.
#include <gtest/gtest.h>

#include "ipv4.h"

TEST(StrictIPv4, AcceptsOnlyFourPlainDecimalNumbers) {
    const struct {
        const char *text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"127.61.1.1", true, 0x7F3D0101},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"10.0.100.9", true, 0x0A006409},
        {"127.61.1.0x1", false, 0},  // inet_addr stops at the x
        {"0x7f.61.1.1", false, 0},   // hex part
        {"010.1.1.1", false, 0},     // octal to inet_aton
        {"127.061.1.1", false, 0},
        {" 127.61.1.1", false, 0},
        {"127.61.1.1 ", false, 0},
        {"127.61.1", false, 0},
        {"127.61.1.1.1", false, 0},
        {"127.61..1", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.1000", false, 0},
        {"+1.2.3.4", false, 0},
        {"-1.2.3.4", false, 0},
        {"2130706433", false, 0},  // one number, as inet_aton reads it
        {"", false, 0},
        {"a.b.c.d", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(tavtools::parseIPv4(c.text, value), c.valid);
        EXPECT_EQ(value, c.valid ? c.value : 0xDEADBEEF);
        EXPECT_EQ(tavtools::ipv4Problem(c.text).empty(), c.valid);
        if (c.valid) {
            EXPECT_EQ(tavtools::ipv4Text(value), c.text);
        }
    }
}
