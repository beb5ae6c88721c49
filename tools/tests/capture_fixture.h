// Capture files built here byte by byte: pcap and pcapng in either byte
// order, on the link layers the reader knows, holding IPv4 TCP packets of
// one connection to the server's port.
#ifndef TAVMS_TOOLS_TESTS_CAPTURE_FIXTURE_H
#define TAVMS_TOOLS_TESTS_CAPTURE_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/capture_reader.h"

namespace {
using tavsim::Bytes;

constexpr uint32_t kServer = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kClient = 0x0A000005;
constexpr uint16_t kClientPort = 40000;
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPush = 0x08;

inline void be16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void be32(Bytes &b, size_t at, uint32_t v) {
    be16(b, at, uint16_t(v >> 16));
    be16(b, at + 2, uint16_t(v));
}
inline void put32(Bytes &b, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big ? 24 - 8 * i : 8 * i)));
}
inline void put16(Bytes &b, uint16_t v, bool big) {
    b.push_back(uint8_t(big ? v >> 8 : v));
    b.push_back(uint8_t(big ? v : v >> 8));
}
inline Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

struct Packet {
    bool fromClient;
    uint32_t seq;  // relative to the side's SYN
    uint8_t flags;
    Bytes payload;
    uint16_t clientPort = kClientPort;
};

// An IPv4 TCP packet of the one connection of these tests.
inline Bytes ipTcp(const Packet &p) {
    // Sized whole at once: g++ 12 at -O3 takes an insert at the end of the
    // 40 bytes for a write past them (a false -Warray-bounds).
    Bytes b(40 + p.payload.size(), 0);
    b[0] = 0x45;
    be16(b, 2, uint16_t(40 + p.payload.size()));
    b[8] = 64;
    b[9] = 6;
    be32(b, 12, p.fromClient ? kClient : kServer);
    be32(b, 16, p.fromClient ? kServer : kClient);
    be16(b, 20, p.fromClient ? p.clientPort : tavsim::kPort);
    be16(b, 22, p.fromClient ? tavsim::kPort : p.clientPort);
    be32(b, 24, (p.fromClient ? 1000u : 7000u) + p.seq);
    b[32] = 5 << 4;
    b[33] = p.flags;
    std::copy(p.payload.begin(), p.payload.end(), b.begin() + 40);
    return b;
}

// The frame of `ip` on a link layer.
inline Bytes framed(uint32_t link, const Bytes &ip) {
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
inline Bytes pcapFile(bool big, bool nano, uint32_t link, const std::vector<Bytes> &frames,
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

inline void block(Bytes &f, uint32_t type, Bytes body, bool big) {
    while (body.size() % 4) body.push_back(0);
    put32(f, type, big);
    put32(f, uint32_t(body.size() + 12), big);
    f.insert(f.end(), body.begin(), body.end());
    put32(f, uint32_t(body.size() + 12), big);
}

// A section, an interface of a link type the reader skips, the one of
// `link`, a name-resolution block to skip, and the frames as enhanced
// packets on the second interface or as simple packets on the first.
inline Bytes pcapngFile(bool big, uint32_t link, const std::vector<Bytes> &frames, bool simple) {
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

inline std::vector<Bytes> frames(uint32_t link, const std::vector<Packet> &packets) {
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

inline tavsim::Capture parsed(const Bytes &file) {
    return tavsim::parseCapture(file.data(), file.size(), tavsim::kPort);
}

inline std::string stream(const tavsim::Capture &c, int direction) {
    const Bytes &d = c.connections.at(0).half[direction].data;
    return std::string(d.begin(), d.end());
}
} // namespace

#endif
