// The capture reader's TCP reassembly: segments out of order, sent again,
// overlapping, or lost by the capture.
#include <string>
#include <vector>

#include "capture_fixture.h"

using namespace tavsim;

TEST(CaptureReader, ReassemblesSegmentsBySequenceNumber) {
    const Packet syn = kConversation[0], synAck = kConversation[1];
    // Sequence numbers count from the side's SYN at 0, so data begins at 1. In the overlap case
    // "hel" fills 1 to 3, "ello" at 2 adds just "lo", "x" at 0 falls on the SYN's own number and
    // must not appear, and the late "e" is old data. In the last case "hi" ends at 2 and the next
    // segment starts at 9, so the stream stops there and lostData is set.
    const struct {
        const char *name;
        std::vector<Packet> packets;
        const char *client;
        bool lost;
    } cases[] = {
        {"out of order", {syn, synAck, {true, 6, kAck, text("world")}, {true, 1, kAck, text("hello")}},
         "helloworld", false},
        {"retransmitted and overlapping",
         {syn, synAck, {true, 1, kAck, text("hel")}, {true, 1, kAck, text("hel")},
          {true, 2, kAck, text("ello")}, {true, 0, kAck, text("x")}, {true, 6, kAck, text("!")},
          {true, 2, kAck, text("e")}},
         "hello!", false},
        {"a hole the capture lost", {syn, synAck, {true, 1, kAck, text("hi")}, {true, 9, kAck, text("later")}},
         "hi", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = parsed(pcapFile(false, false, 101, frames(101, c.packets)));
        ASSERT_EQ(capture.connections.size(), 1u);
        EXPECT_EQ(stream(capture, kFromClient), c.client);
        EXPECT_EQ(capture.connections[0].half[kFromClient].lostData, c.lost);
    }
}
