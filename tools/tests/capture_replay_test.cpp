// The capture reader on files built here byte by byte: every file format,
// byte order and link layer it reads, TCP reassembly, and files cut short
// or lying about their lengths (which must give a CaptureError, never a
// read out of bounds: this test runs under ASan). Then the replay's split
// of recorded streams into answers: whole, cut by the server, never
// given, lost by the capture.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/capture_reader.h"
#include "record/replay.h"

using namespace tavsim;

namespace {
constexpr uint32_t kServer = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kClient = 0x0A000005;
constexpr uint16_t kClientPort = 40000;
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPush = 0x08;

void be16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void be32(Bytes &b, size_t at, uint32_t v) {
    be16(b, at, uint16_t(v >> 16));
    be16(b, at + 2, uint16_t(v));
}
void put32(Bytes &b, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big ? 24 - 8 * i : 8 * i)));
}
void put16(Bytes &b, uint16_t v, bool big) {
    b.push_back(uint8_t(big ? v >> 8 : v));
    b.push_back(uint8_t(big ? v : v >> 8));
}
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

struct Packet {
    bool fromClient;
    uint32_t seq;  // relative to the side's SYN
    uint8_t flags;
    Bytes payload;
    uint16_t clientPort = kClientPort;
};

// An IPv4 TCP packet of the one connection of these tests.
Bytes ipTcp(const Packet &p) {
    // Sized whole at once: g++ 12 at -O3 takes an insert at the end of the
    // 40 bytes for a write past them (a false -Warray-bounds).
    Bytes b(40 + p.payload.size(), 0);
    b[0] = 0x45;
    be16(b, 2, uint16_t(40 + p.payload.size()));
    b[8] = 64;
    b[9] = 6;
    be32(b, 12, p.fromClient ? kClient : kServer);
    be32(b, 16, p.fromClient ? kServer : kClient);
    be16(b, 20, p.fromClient ? p.clientPort : kPort);
    be16(b, 22, p.fromClient ? kPort : p.clientPort);
    be32(b, 24, (p.fromClient ? 1000u : 7000u) + p.seq);
    b[32] = 5 << 4;
    b[33] = p.flags;
    std::copy(p.payload.begin(), p.payload.end(), b.begin() + 40);
    return b;
}

// The frame of `ip` on a link layer.
Bytes framed(uint32_t link, const Bytes &ip) {
    Bytes head;
    switch (link) {
    case 0: head = {2, 0, 0, 0}; break;           // NULL, little-endian host
    case 108: head = {0, 0, 0, 2}; break;         // LOOP
    case 1: head = Bytes(12, 0xEE); head.insert(head.end(), {0x81, 0, 0, 5, 0x08, 0}); break;
    case 113: head = Bytes(14, 0); head.insert(head.end(), {0x08, 0}); break;
    case 276: head = {0x08, 0}; head.resize(20, 0); break;
    default: break;                               // raw IPv4
    }
    head.insert(head.end(), ip.begin(), ip.end());
    return head;
}

// Every packet at 1.000002 s, or at the seconds of `times`.
Bytes pcapFile(bool big, bool nano, uint32_t link, const std::vector<Bytes> &frames,
               const std::vector<uint32_t> &times = {}) {
    Bytes f;
    put32(f, nano ? 0xA1B23C4D : 0xA1B2C3D4, big);
    put16(f, 2, big);
    put16(f, 4, big);
    put32(f, 0, big);
    put32(f, 0, big);
    put32(f, 65535, big);
    put32(f, link, big);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes &frame = frames[i];
        put32(f, times.empty() ? 1 : times[i], big);
        put32(f, 2, big);
        put32(f, uint32_t(frame.size()), big);
        put32(f, uint32_t(frame.size()), big);
        f.insert(f.end(), frame.begin(), frame.end());
    }
    return f;
}

void block(Bytes &f, uint32_t type, Bytes body, bool big) {
    while (body.size() % 4) body.push_back(0);
    put32(f, type, big);
    put32(f, uint32_t(body.size() + 12), big);
    f.insert(f.end(), body.begin(), body.end());
    put32(f, uint32_t(body.size() + 12), big);
}

// A section, an interface of a link type the reader skips, the one of
// `link`, a name-resolution block to skip, and the frames as enhanced
// packets on the second interface or as simple packets on the first.
Bytes pcapngFile(bool big, uint32_t link, const std::vector<Bytes> &frames, bool simple) {
    Bytes f, b;
    put32(b, 0x1A2B3C4D, big);
    put16(b, 1, big);
    put16(b, 0, big);
    put32(b, 0xFFFFFFFF, big);
    put32(b, 0xFFFFFFFF, big);
    block(f, 0x0A0D0D0A, b, big);
    const uint32_t links[2] = {simple ? link : 147, link};
    for (uint32_t l : links) {
        b.clear();
        put16(b, uint16_t(l), big);
        put16(b, 0, big);
        put32(b, 0, big);
        block(f, 1, b, big);
    }
    block(f, 4, Bytes(8, 0), big);
    for (const Bytes &frame : frames) {
        b.clear();
        if (simple) {
            put32(b, uint32_t(frame.size()), big);
        } else {
            for (uint32_t v : {1u, 0u, 5u, uint32_t(frame.size()), uint32_t(frame.size())}) {
                put32(b, v, big);
            }
        }
        b.insert(b.end(), frame.begin(), frame.end());
        block(f, simple ? 3 : 6, b, big);
    }
    return f;
}

std::vector<Bytes> frames(uint32_t link, const std::vector<Packet> &packets) {
    std::vector<Bytes> out;
    for (const Packet &p : packets) out.push_back(framed(link, ipTcp(p)));
    return out;
}

// The handshake, then the client's "hello" and the server's "WORLD!".
const std::vector<Packet> kConversation = {
    {true, 0, kSyn, {}},
    {false, 0, kSyn | kAck, {}},
    {true, 1, kPush | kAck, text("hello")},
    {false, 1, kPush | kAck, text("WORLD!")},
};

Capture parsed(const Bytes &file) { return parseCapture(file.data(), file.size(), kPort); }

std::string stream(const Capture &c, int direction) {
    const Bytes &d = c.connections.at(0).half[direction].data;
    return std::string(d.begin(), d.end());
}
} // namespace

TEST(CaptureReader, ReadsEveryFormatByteOrderAndLinkLayer) {
    const struct {
        const char *name;
        Bytes file;
    } cases[] = {
        {"pcap, raw IPv4", pcapFile(false, false, 101, frames(101, kConversation))},
        {"pcap, big-endian, nanoseconds", pcapFile(true, true, 101, frames(101, kConversation))},
        {"pcap, nanoseconds", pcapFile(false, true, 228, frames(228, kConversation))},
        {"pcap, Ethernet with a VLAN tag", pcapFile(false, false, 1, frames(1, kConversation))},
        {"pcap, NULL", pcapFile(true, false, 0, frames(0, kConversation))},
        {"pcap, LOOP", pcapFile(false, false, 108, frames(108, kConversation))},
        {"pcap, Linux cooked", pcapFile(false, false, 113, frames(113, kConversation))},
        {"pcap, Linux cooked v2", pcapFile(false, false, 276, frames(276, kConversation))},
        {"pcapng, enhanced packets", pcapngFile(false, 1, frames(1, kConversation), false)},
        {"pcapng, big-endian", pcapngFile(true, 276, frames(276, kConversation), false)},
        {"pcapng, simple packets", pcapngFile(false, 101, frames(101, kConversation), true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = parsed(c.file);
        ASSERT_EQ(capture.connections.size(), 1u);
        EXPECT_EQ(stream(capture, kFromClient), "hello");
        EXPECT_EQ(stream(capture, kFromServer), "WORLD!");
        EXPECT_EQ(capture.serverAddresses, std::vector<uint32_t>{kServer});
        EXPECT_EQ(addressText(capture.connections[0].clientAddress), "10.0.0.5");
        EXPECT_TRUE(capture.connections[0].half[kFromClient].sawStart);
    }
}

TEST(CaptureReader, ReassemblesSegmentsBySequenceNumber) {
    const Packet syn = kConversation[0], synAck = kConversation[1];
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

TEST(CaptureReader, RefusesFilesItCannotReadWithTheReason) {
    const Bytes pcap = pcapFile(false, false, 101, frames(101, kConversation));
    const Bytes ng = pcapngFile(false, 101, frames(101, kConversation), false);
    auto patched = [](Bytes b, size_t at, std::vector<uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) b.at(at + i) = bytes[i];
        return b;
    };
    const size_t firstEpb = 28 + 2 * 20 + 20;  // after the section, interfaces, names
    const struct {
        const char *name;
        Bytes file;
        const char *reason;
    } cases[] = {
        {"empty", {}, "too short"},
        {"not a capture", text("GIF89a and more"), "neither a pcap nor a pcapng"},
        {"pcap header cut", Bytes(pcap.begin(), pcap.begin() + 20), "file header is cut short"},
        {"record header cut", Bytes(pcap.begin(), pcap.begin() + 30), "at byte 24: a packet record's header"},
        {"record longer than the file", patched(pcap, 32, {0xFF, 0xFF, 0xFF, 0xFF}),
         "says it holds 4294967295 bytes"},
        {"other port only", pcapFile(false, false, 101, {Bytes(40, 0)}), "no TCP connection to port"},
        {"unknown link layer", pcapFile(false, false, 147, frames(101, kConversation)),
         "4 on link layers other than"},
        {"block shorter than its lengths", patched(ng, 4, {8, 0, 0, 0}), "says it is 8 bytes long"},
        {"block length not a multiple of 4", patched(ng, 4, {29, 0, 0, 0}), "says it is 29 bytes"},
        {"block beyond the file", patched(ng, firstEpb + 4, {0, 0, 0, 0x70}), "bytes long, where"},
        {"block lengths differ", patched(ng, 24, {0, 1, 0, 0}), "two lengths differ"},
        {"no byte-order mark", patched(ng, 8, {1, 2, 3, 4}), "no byte-order mark"},
        {"undeclared interface", patched(ng, firstEpb + 8, {9, 0, 0, 0}), "undeclared interface"},
        {"packet longer than its block", patched(ng, firstEpb + 20, {0xFF, 0, 0, 0}),
         "more than its block"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parsed(c.file);
            ADD_FAILURE() << "no error";
        } catch (const CaptureError &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// Every prefix of a good file, and every byte of it spoilt: an error or a
// capture, never a crash or a read past the end (ASan would see it).
TEST(CaptureReader, SurvivesEveryCutAndEveryCorruptByte) {
    const Bytes files[] = {pcapFile(true, false, 1, frames(1, kConversation)),
                           pcapngFile(false, 276, frames(276, kConversation), false),
                           pcapngFile(true, 101, frames(101, kConversation), true)};
    for (const Bytes &file : files) {
        for (size_t size = 0; size <= file.size(); ++size) {
            Bytes cut(file.begin(), file.begin() + size);  // its own block, for ASan
            try {
                parsed(cut);
            } catch (const CaptureError &) {
            }
        }
        for (size_t at = 0; at < file.size(); ++at) {
            Bytes spoilt = file;
            spoilt[at] ^= 0xA5;
            try {
                parsed(spoilt);
            } catch (const CaptureError &) {
            }
        }
    }
}

namespace {
Bytes request(uint8_t command, const char *body) {
    Header h;
    h.commandType = command;
    h.requestId[0] = command;
    h.dataSize = uint32_t(strlen(body));
    Bytes b = encodeHeader(h);
    b.insert(b.end(), body, body + strlen(body));
    return b;
}

Bytes response(uint8_t command, const char *body, uint8_t idByte) {
    Header h;
    h.commandType = command;
    h.requestId.fill(idByte);
    h.dataSize = uint32_t(strlen(body));
    Bytes b = encodeHeader(h);
    b.insert(b.end(), body, body + strlen(body));
    return b;
}

// One connection: the client's stream and the server's, each in one
// segment, the server's from `serverSeq` on (past 1: a hole before it).
Capture oneConnection(const Bytes &client, const Bytes &server, uint32_t serverSeq = 1) {
    std::vector<Packet> p = {kConversation[0], kConversation[1], {true, 1, kAck, client}};
    if (!server.empty()) p.push_back({false, serverSeq, kAck, server});
    return parsed(pcapFile(false, false, 101, frames(101, p)));
}

struct Notes {
    std::vector<std::string> lines;
    ReplayNote sink() {
        return [this](int side, const std::string &s) { lines.push_back("XY"[side] + (": " + s)); };
    }
};

Header live(uint8_t command, uint8_t idByte) {
    Header h;
    h.commandType = command;
    h.requestId.fill(idByte);
    return h;
}
} // namespace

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
    EXPECT_EQ(a.reply.header.requestId, live(kGetConfig, 0x77).requestId);
    ReplayAnswer b = replay.answer(0, live(kGetConfig, 0x78), {}, {});
    EXPECT_EQ(std::string(b.reply.body.begin(), b.reply.body.end()), "second");
    EXPECT_EQ(notes.lines, std::vector<std::string>{
                               "X: request 2 is getConfig #2, where the capture has getDisplayData"});
    EXPECT_EQ(replay.answer(1, live(kGetConfig, 1), {}, {}).kind, ReplayAnswer::kNone);
}

// A backup chunk's answer announcing a raw chunk of `size` bytes, and
// `present` of them.
Bytes chunkAnswer(uint64_t size, size_t present) {
    Header h;
    h.commandType = kBackupChunk;
    h.dataSize = kBackupChunkResponseSize;
    Bytes b = encodeHeader(h);
    b.resize(b.size() + kBackupChunkResponseSize, 0);
    putLE64(&b[kHeaderSize], size);
    b.resize(b.size() + present, 0xCC);
    return b;
}

TEST(Replay, AnswersAsTheRecordedServerDidWhereItsAnswerIsCutMissingOrLost) {
    const Bytes login = request(kLogin, "");
    const Bytes answer = response(kLogin, "ok", 1);
    const Bytes chunk = request(kBackupChunk, "");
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
    const Bytes firstHead(first.begin(), first.begin() + 30), firstTail(first.begin() + 30, first.end());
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
    Replay merged(parsed(pcapFile(false, false, 101, frames(101, both), {5, 6, 7, 8, 1, 2, 3, 4})),
                  "", "", notes.sink());
    for (const char *want : {"first", "second"}) {
        ReplayAnswer b = merged.answer(0, live(kGetConfig, 5), body, {});
        EXPECT_EQ(std::string(b.reply.body.begin(), b.reply.body.end()), want);
    }
    EXPECT_EQ(notes.lines, std::vector<std::string>{});
}

// A connection whose start the capture missed is not replayed, and the
// summary says why instead of only "0 requests".
TEST(Replay, SummarySaysWhyAConnectionIsNotReplayed) {
    const std::vector<Packet> joined = {{true, 1, kAck, request(kGetConfig, "")},
                                        {false, 1, kAck, response(kGetConfig, "x", 1)}};
    Notes notes;
    Replay replay(parsed(pcapFile(false, false, 101, frames(101, joined))), "", "", notes.sink());
    EXPECT_NE(replay.summary().find("0 requests (1 connection not replayed: the capture began in "
                                    "their middle)"),
              std::string::npos)
        << replay.summary();
}
