// The capture reader on files built here byte by byte: every file format,
// byte order and link layer it reads, and files cut short or lying about
// their lengths (which must give a CaptureError, never a read out of
// bounds: this test runs under ASan).
#include <string>
#include <vector>

#include "capture_fixture.h"

using namespace tavsim;

// The cases wrap the same conversation in different containers, so one set of expectations serves
// them all. The link number is given twice, to frames for the bytes in front of each IP packet and
// to the file builder for the declared type, and the two must agree. In the enhanced-packet files
// interface 0 has another link type, so the reader has to go by each packet's interface number.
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
        // Stops here on a wrong count, because the lines below index the first connection.
        ASSERT_EQ(capture.connections.size(), 1u);
        EXPECT_EQ(stream(capture, kFromClient), "hello");
        EXPECT_EQ(stream(capture, kFromServer), "WORLD!");
        EXPECT_EQ(capture.serverAddresses, std::vector<uint32_t>{kServer});
        EXPECT_EQ(addressText(capture.connections[0].clientAddress), "10.0.0.5");
        EXPECT_TRUE(capture.connections[0].half[kFromClient].sawStart);
    }
}

TEST(CaptureReader, RefusesFilesItCannotReadWithTheReason) {
    const Bytes pcap = pcapFile(false, false, 101, frames(101, kConversation));
    const Bytes ng = pcapngFile(false, 101, frames(101, kConversation), false);
    // Overwrites bytes in place and keeps the length; at() throws if a patch would fall outside
    // the file.
    auto patched = [](Bytes b, size_t at, std::vector<uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) b.at(at + i) = bytes[i];
        return b;
    };
    // Each block is its body plus 12 bytes for the type and two lengths: 16 + 12 = 28 for the
    // section, 8 + 12 = 20 for each interface and for the names, which puts the first packet block
    // at byte 88.
    const size_t firstEpb = 28 + 2 * 20 + 20;  // after the section, interfaces, names
    // The patches hit single fields, little-endian. In the pcap, byte 32 is the first record's
    // captured length, after the 24-byte file header and 8 bytes of time. In the pcapng, bytes 4
    // and 24 are the section block's two lengths and byte 8 its byte-order mark; in the packet
    // block, +4 is the length, +8 the interface (9, where 0 and 1 exist) and +20 the captured
    // length (255, for a 40-byte packet).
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
            // Reached when parsing succeeds; an exception of another type is not caught here and
            // fails the test too.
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
        // Runs from the empty file up to the whole one, both included.
        for (size_t size = 0; size <= file.size(); ++size) {
            Bytes cut(file.begin(), file.begin() + size);  // its own block, for ASan
            try {
                parsed(cut);
            } catch (const CaptureError &) {
            }
        }
        for (size_t at = 0; at < file.size(); ++at) {
            Bytes spoilt = file;
            // XOR with a nonzero value changes the byte whatever it held.
            spoilt[at] ^= 0xA5;
            try {
                parsed(spoilt);
            } catch (const CaptureError &) {
            }
        }
    }
}
