// The request header, the command classifier, the XOR body encoding and the
// GUID text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "outcome/codes.h"
#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccess;
using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

// 2021-06-15 12:00:00.250 UTC.
constexpr int64_t kNoonSeconds = 1623758400;
constexpr unsigned kNoonMilliseconds = 250;

// Has static storage because the replacement generator below is a lambda without captures. The
// fixture constructor resets it, so each Header test counts from zero.
int uuidCalls = 0;

// A clock at the known moment and a UUID generator that counts its calls
// and numbers its ids.
class Header : public ::testing::Test {
protected:
    Header() {
        uuidCalls = 0;
        p::sys.utcTime = [](int64_t *seconds, unsigned *milliseconds) {
            *seconds = kNoonSeconds;
            *milliseconds = kNoonMilliseconds;
            return 0;
        };
        p::sys.uuidCreate = [](unsigned char uuid[16]) {
            ++uuidCalls;
            for (int i = 0; i < 16; ++i) {
                // The counter has already gone up, so the first id runs from 0xA1 to 0xB0 and the
                // second starts at 0xA2; successive ids differ in every byte.
                uuid[i] = uint8_t(0xA0 + i + uuidCalls);
            }
        };
    }
    // err is a fixture member that is not reset here, so a code left by one build is still held at
    // the next unless the test sets it.
    Bytes build(const unsigned char *requestID, unsigned char commandType,
                unsigned char cancelFlag, unsigned partNo, unsigned lastPartNo,
                unsigned dataSize, unsigned addDataSize, int expectRc = 0) {
        // Filled with 0xEE so that a byte the builder leaves unwritten shows up where a test
        // expects zero.
        Bytes head(64, 0xEE);
        EXPECT_EQ(TavMsAccessTest::setHeader(head.data(), requestID, commandType,
                                             cancelFlag, partNo, lastPartNo,
                                             dataSize, addDataSize, err),
                  expectRc);
        return head;
    }
    SeamScope seam;
    TAV::ErrCode err{kOk};
};

} // namespace

TEST_F(Header, FreshRequestHeaderByteForByte) {
    ReportCapture capture;
    Bytes head = build(nullptr, 12, 0, 0, 0, 0, 0);
    Bytes expected(64, 0);
    expected[16] = 1;
    for (int i = 0; i < 16; ++i) {
        expected[20 + i] = uint8_t(0xA0 + i + 1);
    }
    expected[36] = 12;
    // Part 0 with last part 0 is already the last one, so the flag is set.
    expected[38] = 1;
    putLE64(expected, 48, uint64_t(kNoonSeconds));
    // 250 ms become 250000000 ns, stored as a 64-bit little-endian number after the seconds.
    putLE64(expected, 56, uint64_t(kNoonMilliseconds) * 1000000u);
    EXPECT_EQ(head, expected);
    EXPECT_EQ(uuidCalls, 1);
    EXPECT_EQ(err.code, kOk);
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(Header, GivenRequestIdAndSizesAreCarriedExactly) {
    const unsigned char id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes head = build(id, 205, 0, 4, 4, 0x01020304u, 0xA0B0C0D0u);
    EXPECT_EQ(0, memcmp(&head[20], id, 16));
    EXPECT_EQ(uuidCalls, 0);
    EXPECT_EQ(head[36], 205);
    // Both sizes are little-endian and adjacent: bytes 40 to 43 hold dataSize, 0x01020304 as 04 03
    // 02 01, and bytes 44 to 47 hold addDataSize.
    const uint8_t sizes[8] = {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(0, memcmp(&head[40], sizes, 8));
    EXPECT_EQ(head[39], 0);
}

TEST_F(Header, EveryFreshRequestGetsItsOwnId) {
    // The counting generator gives different ids by construction, so the system's own one is put
    // back for this test.
    p::sys.uuidCreate = p::kSystem.uuidCreate;
    Bytes first = build(nullptr, 12, 0, 0, 0, 0, 0);
    Bytes second = build(nullptr, 12, 0, 0, 0, 0, 0);
    EXPECT_NE(Bytes(first.begin() + 20, first.begin() + 36),
              Bytes(second.begin() + 20, second.begin() + 36));
}

TEST_F(Header, LastFlagFollowsCancelAndPartNumbers) {
    struct Case {
        unsigned char cancelFlag;
        unsigned partNo, lastPartNo;
        // Set when cancelFlag is exactly 1 or when partNo equals lastPartNo. A flag of 2 does not
        // act as a cancel here, so part 3 of 5 gives 0, yet byte 37 still carries the 2 as given.
        uint8_t lastFlag;
    } cases[] = {
        {1, 3, 5, 1}, {1, 5, 5, 1}, {0, 3, 5, 0}, {0, 5, 5, 1},
        {0, 0, 0, 1}, {2, 3, 5, 0}, {2, 5, 5, 1},
    };
    for (const Case &c : cases) {
        Bytes head = build(nullptr, 205, c.cancelFlag, c.partNo, c.lastPartNo, 48, 0);
        EXPECT_EQ(head[38], c.lastFlag)
            << int(c.cancelFlag) << " " << c.partNo << " " << c.lastPartNo;
        EXPECT_EQ(head[37], c.cancelFlag);
    }
}

TEST_F(Header, TimeStampIsSecondsAndMillisecondsInNanoseconds) {
    long long stamp[2] = {-1, -1};
    EXPECT_EQ(TavMsAccessTest::gettimeofday(stamp), 0);
    EXPECT_EQ(stamp[0], kNoonSeconds);
    EXPECT_EQ(stamp[1], 250000000LL);
}

TEST_F(Header, TimeNotAvailableFailsTheBuilderWithCode10) {
    p::sys.utcTime = [](int64_t *, unsigned *) { return -1; };
    long long stamp[2] = {-1, -1};
    EXPECT_EQ(TavMsAccessTest::gettimeofday(stamp), -1);
    // Both entries keep their -1: a failed clock read writes nothing to the stamp.
    EXPECT_EQ(stamp[0], -1);
    EXPECT_EQ(stamp[1], -1);

    // A success code gives way to own(10), but a failure already held survives, and the report
    // carries whichever code err ends up with.
    for (unsigned long long held : {kOk, own(3)}) {
        ReportCapture capture;
        err.code = held;
        build(nullptr, 12, 0, 0, 0, 0, 0, -1);
        const unsigned long long expected = held == kOk ? own(10) : held;
        EXPECT_EQ(err.code, expected);
        auto lines = capture.linesOf("_TavMsSetHeader");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(messageOf(lines[0]), "");
        EXPECT_EQ(codeOf(lines[0]), expected);
    }
}

TEST(Classifier, AcceptsTheCatalogueAndRejectsEverythingElse) {
    // Running past 255 shows that only the low byte decides: 268 has low byte 12 and is accepted
    // like 12, while 256 is refused like 0.
    for (int type = 0; type <= 256 + 21; ++type) {
        const unsigned low = unsigned(type) & 0xFF;
        int expected = -1;
        if (low == 1 || (low >= 11 && low <= 21)) {
            expected = 0;
        } else if (low >= 201 && low <= 206) {
            expected = 1;
        }
        ReportCapture capture;
        TAV::ErrCode err{kOk};
        // Neither 0 nor 1, so a rejection that touched the output would be seen at the check for
        // 77 below.
        int reqType = 77;
        const int rc = TavMsAccessTest::reqType(type, reqType, err);
        if (expected >= 0) {
            EXPECT_EQ(rc, 0) << type;
            EXPECT_EQ(reqType, expected) << type;
            EXPECT_EQ(err.code, kOk) << type;
            EXPECT_EQ(capture.count(), 0u) << type;
            continue;
        }
        EXPECT_EQ(rc, -1) << type;
        EXPECT_EQ(reqType, 77) << type;
        EXPECT_EQ(err.code, own(10)) << type;
        EXPECT_TRUE(capture.has(1, "_TavMs_getReqType", "")) << type;
    }
}

TEST(Classifier, RejectionKeepsACodeAlreadyHeld) {
    TAV::ErrCode err{own(16)};
    int reqType = 0;
    EXPECT_EQ(TavMsAccessTest::reqType(22, reqType, err), -1);
    EXPECT_EQ(err.code, own(16));
}

namespace {
const unsigned char kKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
}

TEST(Encoding, XorsWithTheKeyRepeatedEvery16Bytes) {
    // Twenty bytes pass the end of the key, so bytes 16 to 19 must use key bytes 0 to 3 again.
    Bytes src = pattern(20);
    Bytes dst(20, 0);
    EXPECT_EQ(TavMsAccessTest::encrypt(src.data(), dst.data(), 20, kKey), 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dst[i], uint8_t(src[i] ^ kKey[i % 16])) << i;
    }
    // Encoding again with the same key gives the input back, also in place.
    EXPECT_EQ(TavMsAccessTest::encrypt(dst.data(), dst.data(), 20, kKey), 0);
    EXPECT_EQ(dst, src);
}

TEST(Encoding, NothingIsWrittenForLengthZeroOrLess) {
    Bytes src = pattern(8);
    for (int length : {0, -1}) {
        Bytes dst(8, 0x5A);
        EXPECT_EQ(TavMsAccessTest::encrypt(src.data(), dst.data(), length, kKey), 0);
        EXPECT_EQ(dst, Bytes(8, 0x5A));
    }
}

TEST(Encoding, KeyCopyNotAllocatedFailsWithItsMessage) {
    ReportCapture capture;
    p::sys.memAlloc = [](size_t) -> void * { return nullptr; };
    Bytes src = pattern(8);
    Bytes dst(8, 0x5A);
    EXPECT_EQ(TavMsAccessTest::encrypt(src.data(), dst.data(), 8, kKey), -1);
    // The key copy is allocated before any output is written, so on failure dst keeps its fill.
    EXPECT_EQ(dst, Bytes(8, 0x5A));
    auto lines = capture.linesOf("_TavMs_encrypt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "Failed (INT8*)malloc( keyNum )");
    // encrypt takes no ErrCode, so the report carries code 0 and the caller learns of the failure
    // from the -1.
    EXPECT_EQ(codeOf(lines[0]), 0u);
}

TEST(GuidText, ShowsTheFourWordsInMemoryOrder) {
    TavMsAccess access(testGuid());
    const _GUID guid = testGuid();
    char *text = TavMsAccessTest::guidText(access, &guid);
    EXPECT_STREQ(text, "sizeof(GUID)=[16] sizeof(UINT32)=[4] "
                       "76543210 - fedcba98 - 67452301 - efcdab89");
    _GUID small;
    const uint8_t bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80};
    memcpy(&small, bytes, 16);
    // Compares pointers: both calls on this object return the same buffer, so the second text
    // overwrites the first, and a caller must use or copy it before asking again.
    EXPECT_EQ(TavMsAccessTest::guidText(access, &small), text);
    // Words print as lower-case hex without leading zeros; the bytes 0, 0, 0, 0x80 read as one
    // little-endian word give 80000000.
    EXPECT_STREQ(text, "sizeof(GUID)=[16] sizeof(UINT32)=[4] 1 - 0 - ff - 80000000");
}
