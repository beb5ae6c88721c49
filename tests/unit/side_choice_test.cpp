// The side table, the rounding of the two PC statuses by mode and the choice
// of the side, on their own and through the login of connect.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
using namespace tavtest;

namespace {

// The table the constructor must fill: connectType, maintenanceType,
// rounded X status, rounded Y status, side.
const int kExpectedTable[45][5] = {
    {0, 0, 0x55, 0x61, 0}, {0, 0, 0x55, 0x60, 0}, {0, 0, 0x45, 0x61, 0},
    {0, 0, 0x45, 0x60, 0}, {0, 0, 0x61, 0x55, 1}, {0, 0, 0x60, 0x55, 1},
    {0, 0, 0x61, 0x45, 1}, {0, 0, 0x60, 0x45, 1}, {1, 0, 0x55, 0x60, 0},
    {1, 0, 0x45, 0x60, 0}, {1, 0, 0x23, 0x60, 0}, {1, 0, 0x21, 0x60, 0},
    {1, 0, 0x55, 0x61, 0}, {1, 0, 0x45, 0x61, 0}, {1, 0, 0x23, 0x61, 0},
    {1, 0, 0x21, 0x61, 0}, {1, 1, 0x60, 0x55, 1}, {1, 1, 0x60, 0x45, 1},
    {1, 1, 0x60, 0x23, 1}, {1, 1, 0x60, 0x21, 1}, {1, 1, 0x61, 0x55, 1},
    {1, 1, 0x61, 0x45, 1}, {1, 1, 0x61, 0x23, 1}, {1, 1, 0x61, 0x21, 1},
    {1, 2, 0x55, 0x60, 0}, {1, 2, 0x55, 0x61, 0}, {1, 2, 0x45, 0x60, 0},
    {1, 2, 0x45, 0x61, 0}, {1, 2, 0x23, 0x60, 0}, {1, 2, 0x23, 0x61, 0},
    {1, 2, 0x60, 0x55, 1}, {1, 2, 0x61, 0x55, 1}, {1, 2, 0x60, 0x45, 1},
    {1, 2, 0x61, 0x45, 1}, {1, 2, 0x60, 0x23, 1}, {1, 2, 0x61, 0x23, 1},
    {1, 3, 0x55, 0x61, 0}, {1, 3, 0x55, 0x60, 0}, {1, 3, 0x45, 0x61, 0},
    {1, 3, 0x45, 0x60, 0}, {1, 3, 0x61, 0x55, 1}, {1, 3, 0x60, 0x55, 1},
    {1, 3, 0x61, 0x45, 1}, {1, 3, 0x60, 0x45, 1}, {0, 0, 0, 0, 0},
};

constexpr int kNoRow = -1;
constexpr unsigned long long kUnset = 0;  // err keeps success on entry

// One side choice: the mode, the side just authenticated, the masked
// statuses and the code held on entry; then what must come out.
struct Choice {
    unsigned char connectType;
    unsigned char maintenanceType;
    int authenticated;
    int statusX;
    int statusY;
    unsigned long long heldCode;  // kUnset: success
    int row;                      // kNoRow: no row matches
    int side;                     // the chosen side, -1 when none
    unsigned long long code;      // err afterwards
};

const Choice kChoices[] = {
    // connectType 0: the one side that is 0x55 or 0x45 wins.
    {0, 0, 0, 0x55, 0x61, kUnset, 0, 0, kOk},
    {0, 0, 0, 0x55, 0x23, kUnset, 0, 0, kOk},
    {0, 0, 1, 0x45, 0x23, kUnset, 2, 0, kOk},
    {0, 0, 0, 0x23, 0x55, kUnset, 4, 1, kOk},
    {0, 0, 1, 0x21, 0x45, kUnset, 6, 1, kOk},
    // connectType 0 ignores maintenanceType.
    {0, 2, 0, 0x00, 0x55, kUnset, 4, 1, kOk},
    {0, 3, 1, 0x45, 0x61, kUnset, 2, 0, kOk},
    // Both or neither qualify: code 24, forced over a held code but code 7.
    {0, 0, 0, 0x55, 0x45, kUnset, kNoRow, -1, own(24)},
    {0, 1, 0, 0x23, 0x21, kUnset, kNoRow, -1, own(24)},
    {0, 0, 0, 0x55, 0x55, own(18), kNoRow, -1, own(24)},
    {0, 0, 1, 0x45, 0x45, own(7), kNoRow, -1, own(7)},
    // connectType 1, maintenanceType 3: as connectType 0, on its own rows.
    {1, 3, 0, 0x55, 0x61, kUnset, 36, 0, kOk},
    {1, 3, 1, 0x45, 0x23, kUnset, 38, 0, kOk},
    {1, 3, 0, 0x61, 0x55, kUnset, 40, 1, kOk},
    {1, 3, 1, 0x00, 0x45, kUnset, 42, 1, kOk},
    {1, 3, 0, 0x55, 0x55, own(3), kNoRow, -1, own(24)},
    {1, 3, 0, 0x21, 0x23, own(7), kNoRow, -1, own(7)},
    // connectType 1, maintenanceType 0: X alone decides.
    {1, 0, 0, 0x55, 0x55, kUnset, 8, 0, kOk},
    {1, 0, 0, 0x45, 0x00, kUnset, 9, 0, kOk},
    {1, 0, 0, 0x23, 0x45, kUnset, 10, 0, kOk},
    {1, 0, 0, 0x21, 0x53, kUnset, 11, 0, kOk},
    {1, 0, 0, 0x53, 0x55, kUnset, kNoRow, -1, own(25)},
    {1, 0, 0, 0x43, 0x55, kUnset, kNoRow, -1, own(25)},
    {1, 0, 0, 0x61, 0x55, kUnset, kNoRow, -1, own(12)},
    {1, 0, 0, 0x00, 0x45, kUnset, kNoRow, -1, own(12)},
    // Codes 25 and 12 do not replace a failure already held.
    {1, 0, 0, 0x53, 0x55, own(3), kNoRow, -1, own(3)},
    {1, 0, 0, 0x61, 0x55, own(7), kNoRow, -1, own(7)},
    // connectType 1, maintenanceType 1: Y alone decides.
    {1, 1, 1, 0x53, 0x55, kUnset, 16, 1, kOk},
    {1, 1, 1, 0x00, 0x45, kUnset, 17, 1, kOk},
    {1, 1, 1, 0x55, 0x23, kUnset, 18, 1, kOk},
    {1, 1, 1, 0x45, 0x21, kUnset, 19, 1, kOk},
    {1, 1, 1, 0x55, 0x53, kUnset, kNoRow, -1, own(25)},
    {1, 1, 1, 0x55, 0x43, kUnset, kNoRow, -1, own(25)},
    {1, 1, 1, 0x55, 0x61, kUnset, kNoRow, -1, own(12)},
    // connectType 1, maintenanceType 2: the side just authenticated, when
    // it is 0x55, 0x45 or 0x23; the other side's status never counts.
    {1, 2, 0, 0x55, 0x45, kUnset, 25, 0, kOk},
    {1, 2, 0, 0x45, 0x00, kUnset, 27, 0, kOk},
    {1, 2, 0, 0x23, 0x55, kUnset, 29, 0, kOk},
    {1, 2, 1, 0x55, 0x55, kUnset, 31, 1, kOk},
    {1, 2, 1, 0x00, 0x45, kUnset, 33, 1, kOk},
    {1, 2, 1, 0x55, 0x23, kUnset, 35, 1, kOk},
    {1, 2, 0, 0x21, 0x55, kUnset, kNoRow, -1, own(12)},
    {1, 2, 1, 0x55, 0x21, kUnset, kNoRow, -1, own(12)},
    {1, 2, 0, 0x61, 0x55, kUnset, kNoRow, -1, own(12)},
    {1, 2, 1, 0x53, 0x53, kUnset, kNoRow, -1, own(12)},
};

std::string describe(const Choice &c) {
    char text[128];
    snprintf(text, sizeof text, "mode %d/%d, authenticated %d, X 0x%x, Y 0x%x",
             c.connectType, c.maintenanceType, c.authenticated, c.statusX,
             c.statusY);
    return text;
}

// The row indexes that the side look-up traced.
std::vector<int> tracedRows(const ReportCapture &capture) {
    std::vector<int> rows;
    const std::string marker = "Find Table iCnt=[";
    for (const std::string &line : capture.traces()) {
        size_t at = line.find(marker);
        if (at != std::string::npos) {
            rows.push_back(atoi(line.c_str() + at + marker.size()));
        }
    }
    return rows;
}

constexpr TAV::MTL::TavMsSocket kSocketX = 0x1001;
constexpr TAV::MTL::TavMsSocket kSocketY = 0x2002;

} // namespace

TEST(SideTable, ConstructorFillsEveryRow) {
    TAV::MTL::TavMsAccess access(testGuid());
    for (int row = 0; row < 45; ++row) {
        int got[5];
        TavMsAccessTest::sideRow(access, row, got);
        for (int field = 0; field < 5; ++field) {
            EXPECT_EQ(got[field], kExpectedTable[row][field])
                << "row " << row << " field " << field;
        }
    }
}

TEST(SideChoice, ModesAgainstStatusPairs) {
    for (const Choice &c : kChoices) {
        SCOPED_TRACE(describe(c));
        TAV::MTL::TavMsAccess access(testGuid());
        ReportCapture capture(true);
        TavMsAccessTest::setConnectData(access, c.connectType, c.maintenanceType);
        TavMsAccessTest::socket(access) = 0x7777;

        // Only the side just authenticated has a returned record so far.
        unsigned char records[2][TavMsAccessTest::kClientRecordSize];
        memset(records, 0, sizeof records);
        Bytes filled = pattern(TavMsAccessTest::kClientRecordSize, 9);
        memcpy(records[c.authenticated], filled.data(), filled.size());
        const int wordOfAuthenticated = int(le32(&filled[32]));

        TAV::MTL::TavMsSocket sockets[2] = {kSocketX, kSocketY};
        int side = c.authenticated;
        int clientWord = -9;
        int tailWord = -9;
        TAV::ErrCode err;
        err.code = c.heldCode == kUnset ? kOk : c.heldCode;
        int rc = TavMsAccessTest::fixSide(access, c.connectType, c.maintenanceType,
                                          c.statusX, c.statusY, sockets, records,
                                          0x5A5A0101, side, clientWord, tailWord,
                                          err);
        EXPECT_EQ(err.code, c.code) << std::hex << err.code;
        EXPECT_EQ(side, c.side);
        EXPECT_EQ(sockets[0], kSocketX);
        EXPECT_EQ(sockets[1], kSocketY);
        if (c.row == kNoRow) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(tracedRows(capture).empty());
            EXPECT_TRUE(capture.has(1, "_TavMs_fixSide", "side=[-1]\n"));
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(tracedRows(capture), std::vector<int>{c.row});
        EXPECT_EQ(TavMsAccessTest::socket(access), sockets[c.side]);
        EXPECT_EQ(clientWord, c.side == c.authenticated ? wordOfAuthenticated : 0);
        EXPECT_EQ(tailWord, 0x5A5A0101);
        EXPECT_TRUE(capture.linesOf("_TavMs_fixSide").empty());
    }
}

TEST(SideChoice, RoundingIsReportedBeforeAndAfter) {
    TAV::MTL::TavMsAccess access(testGuid());
    ReportCapture capture;
    TavMsAccessTest::setConnectData(access, 1, 2);
    unsigned char records[2][TavMsAccessTest::kClientRecordSize];
    memset(records, 0, sizeof records);
    TAV::MTL::TavMsSocket sockets[2] = {kSocketX, kSocketY};
    int side = 1;
    int clientWord = 0;
    int tailWord = 0;
    TAV::ErrCode err;
    err.code = kOk;
    ASSERT_EQ(TavMsAccessTest::fixSide(access, 1, 2, 0x55, 0x23, sockets, records,
                                       0, side, clientWord, tailWord, err),
              0);
    EXPECT_TRUE(capture.has(4, "_TavMs_roundCurrentPcStatus",
                            "_TavMs_roundCurrentPcStatus() PC status "
                            "X-Side=[0x55], Y-Side=[0x23], side=1"));
    EXPECT_TRUE(capture.has(4, "_TavMs_roundCurrentPcStatus",
                            "_TavMs_roundCurrentPcStatus() _connectData "
                            "connectType=1, maintenanceType=2, "
                            "pcStatusAlpha[X]=0x61, pcStatusAlpha[Y]=[0x23]"));
    int data[4];
    TavMsAccessTest::connectData(access, data);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 2);
    EXPECT_EQ(data[2], 0x61);
    EXPECT_EQ(data[3], 0x23);
}

// Through connect: the status words are masked to their low 8 bits for the
// choice, while pcStatus hands back the words as the server sent them.
class SideChoiceLogin : public SessionTest {};

TEST_F(SideChoiceLogin, OnlyTheLowEightBitsCount) {
    struct Case {
        unsigned char connectType;
        uint32_t statusX;
        uint32_t statusY;
        int side;
    };
    // Unmasked, 0x155 qualifies nowhere and these modes would fail.
    const Case cases[] = {
        {1, 0x00000155, 0x12345621, 0},
        {0, 0x00000155, 0xFFFFFF21, 0},
    };
    startPeers();
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.connectType));
        ReportCapture capture;
        Script s;
        s.login(c.statusX, c.statusY, 0xC0FFEE01, 0x7E57);
        peerX->addScript(s);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r = connectTo(fresh, sides, c.connectType, 0);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        EXPECT_EQ(r.side, c.side);
        EXPECT_EQ(uint32_t(r.pcStatus[0]), c.statusX);
        EXPECT_EQ(uint32_t(r.pcStatus[1]), c.statusY);
        EXPECT_EQ(uint32_t(r.clientWord), 0xC0FFEE01u);
        EXPECT_EQ(r.tailWord, 0x7E57);
        char expected[160];
        snprintf(expected, sizeof expected,
                 "PC status X-Side Original=[0x%08x], Masked=[0x%02x], "
                 "Y-Side Original=[0x%08x], Masked=[0x%02x]",
                 c.statusX, c.statusX & 0xFF, c.statusY, c.statusY & 0xFF);
        EXPECT_TRUE(capture.has(4, "_TavMs_authentication", expected));
        TAV::ErrCode e;
        EXPECT_EQ(fresh.disconnect(e), 0);
    }
}
