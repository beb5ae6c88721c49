// The conversion filter: both tables row by row, the first failure winning,
// forcing, and the information record of every failure result.
#include <gtest/gtest.h>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
using tavtest::kOk;
using tavtest::own;

namespace {

// One call to filter: server goes in as the previous code, and expected is the full 64-bit result
// with the own tag.
struct Row {
    unsigned long long server;
    unsigned long long expected;
};

// Table A, keyed by the low word with bit 7 of the tag byte clear.
std::vector<Row> tableA() {
    std::vector<Row> rows;
    // Keys not named below give 10, which is also the default the test passes in, so these rows
    // alone cannot tell a mapped 10 from the fallback.
    for (unsigned key = 0; key <= 63; ++key) {
        unsigned result = 10;
        switch (key) {
        case 0: result = 0; break;
        case 1: case 5: result = 1; break;
        case 2: case 29: result = 15; break;
        case 3: result = 12; break;
        case 4: result = 18; break;
        case 28: result = 23; break;
        case 30: result = 21; break;
        case 51: result = 7; break;
        case 53: result = 31; break;
        case 54: case 55: result = 20; break;
        case 56: result = 8; break;
        // A straight shift: server code 58 gives 26 and 62 gives 30.
        case 58: case 59: case 60: case 61: case 62: result = key - 32; break;
        }
        rows.push_back({key, own(result)});
    }
    return rows;
}

// Table B, for a tag byte with bit 7 set: everything is code 10 but 27, 28.
std::vector<Row> tableB() {
    std::vector<Row> rows;
    for (unsigned key = 0; key <= 64; ++key) {
        // Bit 39 is bit 7 of the tag byte, which sits just above the low word. Key 0 gives code 10
        // here, whereas in table A it means success.
        const unsigned long long tagged = 0x0000008000000000ULL | key;
        rows.push_back({tagged, own(key == 27 || key == 28 ? 21 : 10)});
    }
    return rows;
}

} // namespace

TEST(Filter, TableAMapsEveryServerCode) {
    for (const Row &row : tableA()) {
        EXPECT_EQ(TavMsAccessTest::filter(row.server, own(10), false), row.expected)
            << "server code " << row.server;
    }
}

TEST(Filter, TableBMapsEveryServerCode) {
    for (const Row &row : tableB()) {
        EXPECT_EQ(TavMsAccessTest::filter(row.server, own(10), false), row.expected)
            << std::hex << "server code 0x" << row.server;
    }
}

TEST(Filter, OnlyTheLowWordAndTagBitSelectTheRow) {
    // The rest of the tag word plays no part.
    EXPECT_EQ(TavMsAccessTest::filter(0x1234000200000002ULL, own(10), false), own(15));
    // The low word 0x1B is 27 and the tag byte is 0x80, so table B gives 21 whatever the bits
    // above that byte hold.
    EXPECT_EQ(TavMsAccessTest::filter(0x7FFFFF800000001BULL, own(10), false), own(21));
    // Server code 63 has no mapping of its own, so the default comes back. Passing 3 instead of 10
    // shows that the result is the argument and not a constant.
    EXPECT_EQ(TavMsAccessTest::filter(0x000000000000003FULL, own(3), false), own(3));
    EXPECT_EQ(TavMsAccessTest::filter(0x00000000000000FFULL, own(3), false), own(3));
}

TEST(Filter, RecordingKeepsTheFirstFailureUnlessForced) {
    // prev already carries the own tag, so it is kept or replaced but not looked up: a bare server
    // code 3 would turn into 12, while own(3) stays 3. A tagged success gives way to set even
    // without force.
    struct Case {
        unsigned long long prev, set;
        bool force;
        unsigned long long expected;
    } cases[] = {
        {kOk, own(10), false, own(10)},
        {own(3), own(10), false, own(3)},
        {own(16), own(24), true, own(24)},
        {own(7), own(24), true, own(24)},
        {kOk, kOk, false, kOk},
        {0x800000540000000FULL, own(10), false, own(15)},
        {0x8000005400000000ULL, own(10), false, own(10)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TavMsAccessTest::filter(c.prev, c.set, c.force), c.expected)
            << std::hex << c.prev << " " << c.set;
    }
}

TEST(Filter, EveryFailureResultWritesOneInformationRecord) {
    tavtest::ReportCapture capture;
    TavMsAccessTest::filter(kOk, own(10), false);
    TavMsAccessTest::filter(own(3), own(10), false);
    TavMsAccessTest::filter(0, own(10), false);  // success: no record
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto &e : events) {
        EXPECT_EQ(e.type, 4);
        EXPECT_EQ(tavtest::functionOf(e.line),
                  "TAV::MTL::TavMsAccess::_TavMs_ERROR_FILLTER");
        EXPECT_EQ(tavtest::codeOf(e.line), 0u);
    }
    EXPECT_EQ(tavtest::messageOf(events[0].line),
              "Convert error code. Prev=0x8000005400000000 -> Set=0x800000540000000a");
    // Set shows the code that came out, not the one passed in: the call offered own(10), but
    // own(3) was held and stayed.
    EXPECT_EQ(tavtest::messageOf(events[1].line),
              "Convert error code. Prev=0x8000005400000003 -> Set=0x8000005400000003");
}

TEST(Filter, ArrayVariantConvertsEachEntryWithCode10AsDefault) {
    tavtest::ReportCapture capture;
    const unsigned long long zeros[2] = {0, 0};
    TAV::ErrCode out[2];
    TavMsAccessTest::filter(zeros, out, 2);
    EXPECT_EQ(out[0].code, kOk);
    EXPECT_EQ(out[1].code, kOk);
    EXPECT_EQ(capture.count(), 0u);

    // A tagged success differs from the bare 0 above: it counts as no failure recorded, so the
    // default 10 is stored and reported.
    const unsigned long long own0[1] = {kOk};
    TavMsAccessTest::filter(own0, out, 1);
    EXPECT_EQ(out[0].code, own(10));
    EXPECT_EQ(capture.count(), 1u);

    TAV::ErrCode untouched[1];
    // Differs from what a conversion would store, so a write at count 0 or below shows.
    untouched[0].code = 0x1234;
    TavMsAccessTest::filter(own0, untouched, 0);
    TavMsAccessTest::filter(own0, untouched, -3);
    EXPECT_EQ(untouched[0].code, 0x1234u);
}
