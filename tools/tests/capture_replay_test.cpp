// The replay's split of recorded streams into answers: whole, cut by the
// server, never given, lost by the capture, out of order in the file.
#include <string.h>

#include <string>
#include <vector>

#include "capture_fixture.h"
#include "record/replay.h"

using namespace tavsim;

namespace {
// A header as a client would send it now. The id is one byte repeated, so recorded and live ids
// are easy to tell apart. response() builds recorded answers from it too.
Header live(uint8_t command, uint8_t idByte) {
    Header h;
    h.commandType = command;
    h.requestId.fill(idByte);
    return h;
}

// Sets dataSize from the text, so header and body agree; body must not contain a NUL, since strlen
// ends it there.
Bytes message(Header h, const char *body) {
    h.dataSize = uint32_t(strlen(body));
    Bytes b = encodeHeader(h);
    b.insert(b.end(), body, body + strlen(body));
    return b;
}

Bytes request(uint8_t command, const char *body) {
    Header h;
    h.commandType = command;
    h.requestId[0] = command;
    return message(h, body);
}

Bytes response(uint8_t command, const char *body, uint8_t idByte) {
    return message(live(command, idByte), body);
}

// One connection: the client's stream and the server's, each in one
// segment, the server's from `serverSeq` on (past 1: a hole before it).
Capture oneConnection(const Bytes &client, const Bytes &server, uint32_t serverSeq = 1) {
    // The handshake comes first because a connection whose start is missing is not replayed. An
    // empty server stream adds no packet at all, which stands for a request that was never
    // answered.
    std::vector<Packet> p = {kConversation[0], kConversation[1], {true, 1, kAck, client}};
    if (!server.empty()) p.push_back({false, serverSeq, kAck, server});
    return parsed(pcapFile(false, false, 101, frames(101, p)));
}

struct Notes {
    std::vector<std::string> lines;
    ReplayNote sink() {
        // Holds a pointer to this object, so a Notes has to outlive the use of its sink. Side 0
        // becomes "X" and side 1 "Y".
        return [this](int side, const std::string &s) { lines.push_back("XY"[side] + (": " + s)); };
    }
};

// A backup chunk's answer announcing a raw chunk of `size` bytes, and
// `present` of them.
Bytes chunkAnswer(uint64_t size, size_t present) {
    Header h;
    h.commandType = kBackupChunk;
    // Counts the body alone; the raw chunk's length is announced by the size written at the start
    // of the body, which lets a test announce more than it supplies.
    h.dataSize = kBackupChunkResponseSize;
    Bytes b = encodeHeader(h);
    b.resize(b.size() + kBackupChunkResponseSize, 0);
    putLE64(&b[kHeaderSize], size);
    b.resize(b.size() + present, 0xCC);
    return b;
}
} // namespace

// The recording holds getConfig, getDisplayData, getConfig. The live side asks for getConfig
// twice, so the second call must skip to the second recorded getConfig, and the note reports that
// the capture had another command in that place.
TEST(Replay, AnswersEachCommandInRecordedOrderWithTheLiveRequestId) {
    Bytes client = request(kGetConfig, ""), server = response(kGetConfig, "first", 0x11);
    Bytes more = request(kGetDisplayData, ""), moreAnswer = response(kGetDisplayData, "display", 0x22);
    Bytes second = request(kGetConfig, ""), secondAnswer = response(kGetConfig, "second", 0x33);
    client.insert(client.end(), more.begin(), more.end());
    client.insert(client.end(), second.begin(), second.end());
    server.insert(server.end(), moreAnswer.begin(), moreAnswer.end());
    server.insert(server.end(), secondAnswer.begin(), secondAnswer.end());
    Notes notes;
    Replay replay(oneConnection(client, server), "", "10.0.0.1", notes.sink());
    EXPECT_NE(replay.summary().find("side X: 10.0.0.1, 3 requests"), std::string::npos);

    ReplayAnswer a = replay.answer(0, live(kGetConfig, 0x77), {}, {});
    ASSERT_EQ(a.kind, ReplayAnswer::kAnswer);
    EXPECT_EQ(std::string(a.reply.body.begin(), a.reply.body.end()), "first");
    // The recording carried 0x11 here; the answer has to bear the live call's id instead.
    EXPECT_EQ(a.reply.header.requestId, live(kGetConfig, 0x77).requestId);
    ReplayAnswer b = replay.answer(0, live(kGetConfig, 0x78), {}, {});
    EXPECT_EQ(std::string(b.reply.body.begin(), b.reply.body.end()), "second");
    EXPECT_EQ(notes.lines, std::vector<std::string>{
                               "X: request 2 is getConfig #2, where the capture has getDisplayData"});
    EXPECT_EQ(replay.answer(1, live(kGetConfig, 1), {}, {}).kind, ReplayAnswer::kNone);
}

TEST(Replay, AnswersAsTheRecordedServerDidWhereItsAnswerIsCutMissingOrLost) {
    const Bytes login = request(kLogin, "");
    const Bytes answer = response(kLogin, "ok", 1);
    const Bytes chunk = request(kBackupChunk, "");
    // A cut at 40 falls inside the 64-byte header. A chunk's answer has 88 bytes before the raw
    // data, 64 of header and 24 of body, so 9 raw bytes make 97 and 3 make 91. With UINT64_MAX
    // announced, 88 plus the size would wrap round to 87 in 64 bits, less than the 91 present, and
    // a plain sum would take the answer for complete. In the last case the server's data starts at
    // 5, so bytes 1 to 4 are a hole: a loss by the capture, not a silent server.
    const struct {
        const char *name;
        uint8_t command;
        Capture capture;
        ReplayAnswer::Kind kind;
        size_t wire;
        const char *note;
    } cases[] = {
        {"closed mid-answer", kLogin, oneConnection(login, Bytes(answer.begin(), answer.begin() + 40)),
         ReplayAnswer::kCut, 40, "the recorded answer ends after 40 bytes"},
        {"closed inside the body", kLogin,
         oneConnection(login, Bytes(answer.begin(), answer.end() - 1)), ReplayAnswer::kCut,
         answer.size() - 1, "sending those and closing"},
        {"closed inside the chunk", kBackupChunk, oneConnection(chunk, chunkAnswer(10, 9)),
         ReplayAnswer::kCut, 88 + 9, "ends after 97 bytes"},
        {"a chunk larger than any stream", kBackupChunk,
         oneConnection(chunk, chunkAnswer(UINT64_MAX, 3)), ReplayAnswer::kCut, 88 + 3,
         "ends after 91 bytes"},
        {"never answered", kLogin, oneConnection(login, {}), ReplayAnswer::kSilent, 0,
         "the capture has no answer to it"},
        {"lost by the capture", kLogin, oneConnection(login, answer, 5), ReplayAnswer::kNone, 0,
         "the capture lost its answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Notes notes;
        Replay replay(c.capture, "", "10.0.0.1", notes.sink());
        ReplayAnswer a = replay.answer(0, live(c.command, 9), {}, {});
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.wire.size(), c.wire);
        std::string all;
        for (const std::string &line : notes.lines) all += line + "\n";
        EXPECT_NE(all.find(c.note), std::string::npos) << all;
    }
}

// A file whose packets are not in the order they went: a SYN after the
// data it started, segments after the ones they came before, and a
// connection listed before an earlier one (by its time stamps). Each is
// replayed whole, in the order of the times, with no note.
TEST(Replay, FilesOutOfOrderReplayAsTheyWent) {
    const Bytes first = request(kGetConfig, "1234567890"), answer = response(kGetConfig, "first", 1);
    // The request is 64 + 10 = 74 bytes: the first 30 take sequence numbers 1 to 30, so the tail
    // starts at 31.
    const Bytes firstHead(first.begin(), first.begin() + 30), firstTail(first.begin() + 30, first.end());
    // These packets share one time stamp, so the times give no help; the SYNs and sequence numbers
    // have to restore the order.
    const std::vector<Packet> late = {
        {true, 31, kAck, firstTail}, {true, 1, kAck, firstHead}, kConversation[0],
        {false, 1, kAck, answer},    kConversation[1],
    };
    Notes notes;
    Replay reordered(parsed(pcapFile(false, false, 101, frames(101, late))), "", "", notes.sink());
    EXPECT_NE(reordered.summary().find("side X: 10.0.0.1, 1 request"), std::string::npos)
        << reordered.summary();
    const Bytes body = text("1234567890");
    ReplayAnswer a = reordered.answer(0, live(kGetConfig, 5), body, {});
    ASSERT_EQ(a.kind, ReplayAnswer::kAnswer);
    EXPECT_EQ(std::string(a.reply.body.begin(), a.reply.body.end()), "first");

    // Connection B (port 40001) listed first, but captured after A.
    const Bytes second = response(kGetConfig, "second", 2);
    std::vector<Packet> both;
    for (uint16_t port : {40001, 40000}) {
        const Bytes &reply = port == 40000 ? answer : second;
        for (Packet p : {kConversation[0], kConversation[1], Packet{true, 1, kAck, first},
                         Packet{false, 1, kAck, reply}}) {
            p.clientPort = port;
            both.push_back(p);
        }
    }
    // One time per frame: the four frames of port 40001 get 5 to 8 s and those of port 40000 get 1
    // to 4 s, so "first" has to come out before "second" although it is later in the file.
    Replay merged(parsed(pcapFile(false, false, 101, frames(101, both), {5, 6, 7, 8, 1, 2, 3, 4})),
                  "", "", notes.sink());
    for (const char *want : {"first", "second"}) {
        ReplayAnswer b = merged.answer(0, live(kGetConfig, 5), body, {});
        EXPECT_EQ(std::string(b.reply.body.begin(), b.reply.body.end()), want);
    }
    // Both replays wrote to the same notes, so this covers the reordered one as well.
    EXPECT_EQ(notes.lines, std::vector<std::string>{});
}

// A connection whose start the capture missed is not replayed, and the
// summary says why instead of only "0 requests".
TEST(Replay, SummarySaysWhyAConnectionIsNotReplayed) {
    // Neither side's SYN is here, so nothing shows whether data came before these segments.
    const std::vector<Packet> joined = {{true, 1, kAck, request(kGetConfig, "")},
                                        {false, 1, kAck, response(kGetConfig, "x", 1)}};
    Notes notes;
    Replay replay(parsed(pcapFile(false, false, 101, frames(101, joined))), "", "", notes.sink());
    EXPECT_NE(replay.summary().find("0 requests (1 connection not replayed: the capture began in "
                                    "their middle)"),
              std::string::npos)
        << replay.summary();
}
