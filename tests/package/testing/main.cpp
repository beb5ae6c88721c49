// A tool's GoogleTest suite with the simulator as its test double: one
// simulator for the suite, reset before each test.
#include <TavMsAccess.h>
#include <TavMsSimulator.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

namespace {
std::string freshFolder() {
    char folder[] = "/tmp/tavmtl-consumer-XXXXXX";
    return mkdtemp(folder) ? folder : "/tmp";
}
} // namespace

class PairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim.reset(new TavMtlTesting::SimulatorProcess(TAVMS_SIM, freshFolder())); }
    static void TearDownTestSuite() { sim.reset(); }
    void SetUp() override { ASSERT_TRUE(sim->reset()); }

    int connect(int &side) {
        in_addr sides[2];
        sides[0].s_addr = sim->xAddress();
        sides[1].s_addr = sim->yAddress();
        TAV::R01::App::TAVMTLTUNEPARAM deadlines = {5, 5, 5, 5};
        TAV::R01::App::_TavAccountInfo account = {};
        int clientWord, connectStatus, tailWord, pcStatus[2];
        return access.connect(0, 0, sides, 1, deadlines, account, side, clientWord,
                              connectStatus, tailWord, pcStatus, err);
    }

    static std::unique_ptr<TavMtlTesting::SimulatorProcess> sim;
    _GUID client = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    TAV::MTL::TavMsAccess access{client};
    TAV::ErrCode err;
};

std::unique_ptr<TavMtlTesting::SimulatorProcess> PairTest::sim;

TEST_F(PairTest, ConnectChoosesTheActiveX) {
    int side = -1;
    ASSERT_EQ(connect(side), 0) << std::hex << err.code;
    EXPECT_EQ(side, 0);
    access.disconnect(err);
}

TEST_F(PairTest, FailoverMovesTheNextConnectToY) {
    EXPECT_EQ(sim->call("PUT", "/sides/x", R"({"status": "0x23"})"), 200);
    EXPECT_EQ(sim->call("PUT", "/sides/y", R"({"status": "0x55"})"), 200);
    int side = -1;
    ASSERT_EQ(connect(side), 0) << std::hex << err.code;
    EXPECT_EQ(side, 1);
    access.disconnect(err);
    std::string verdict;
    EXPECT_EQ(sim->call("POST", "/journal/verify", R"({"match": {"command": "login", "side": "y"}})",
                        &verdict), 200);
    EXPECT_NE(verdict.find("\"ok\":true"), std::string::npos) << verdict;
}
