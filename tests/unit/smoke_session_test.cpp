// A connected object exchanging one request with the scripted peer.
#include <gtest/gtest.h>

#include "session.h"

using namespace tavtest;

// Scripts one answer, connects, then checks both what getConfig hands back and the single request
// the peer received.
class SmokeSession : public SessionTest {};

TEST_F(SmokeSession, GetConfigRoundTrip) {
    Bytes body = pattern(1592);
    Script s;
    s.answer(12, body);
    connectX(s);
    TAV::R01::App::_TavConfig config;
    int word = 0;
    ASSERT_EQ(access->getConfig(config, word, connectStatus, err), 0) << std::hex << err.code;
    EXPECT_EQ(err.code, kOk);
    EXPECT_EQ(connectStatus, 3);
    EXPECT_EQ(0, memcmp(config.bytes, body.data(), 1584));
    // Of the 1592-byte body, bytes 0 to 1583 are the config and this word starts at 1584; the last
    // 4 are not compared.
    EXPECT_EQ(uint32_t(word), le32(&body[1584]));
    auto reqs = requests();
    // Stops on any other count, since reqs[0] needs an element.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].commandType(), 12);
    EXPECT_EQ(reqs[0].dataSize(), 0u);
}
