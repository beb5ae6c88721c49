#include "record/capture_formats.h"

#include "record/capture_reader.h"

#include <algorithm>
#include <string>

namespace tavsim {

namespace {
// A pcap file's first word: micro- or nanosecond time stamps.
enum PcapMagic : uint32_t { kPcapMicro = 0xA1B2C3D4, kPcapNano = 0xA1B23C4D };
// The pcapng blocks this reader takes; the others are skipped.
enum BlockType : uint32_t {
    kNgSection = 0x0A0D0D0A,
    kNgInterface = 1,
    kNgSimplePacket = 3,
    kNgEnhancedPacket = 6,
};
constexpr uint32_t kNgByteOrder = 0x1A2B3C4D;
constexpr size_t kPcapFileHeader = 24;
constexpr size_t kPcapRecordHeader = 16;
constexpr size_t kNgBlockOverhead = 12;  // type, length, and the length again
constexpr size_t kNgEnhancedHeader = 20;

// The link layers of loopback captures: what the simulator writes (raw
// IPv4) and what tshark writes on Linux's lo (Ethernet), on "any" (cooked
// SLL and SLL2) and on BSD loopback (NULL, LOOP).
enum LinkType : uint32_t {
    kLinkNull = 0,
    kLinkEthernet = 1,
    kLinkRaw = 101,
    kLinkLoop = 108,
    kLinkSll = 113,
    kLinkIpv4 = 228,
    kLinkSll2 = 276,
};
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint32_t kFamilyInet = 2;

// A file's integers, in the byte order its header announced.
struct Order {
    bool big = false;
    uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
    uint16_t u16(const uint8_t *p) const { return big ? be16(p) : uint16_t(p[0] | p[1] << 8); }
};

[[noreturn]] void fail(size_t at, const std::string &what) {
    throw CaptureError("at byte " + std::to_string(at) + ": " + what);
}

using Frames = std::vector<Frame>;

void parsePcap(const uint8_t *data, size_t size, Frames &frames) {
    Order order;
    order.big = be32(data) == kPcapMicro || be32(data) == kPcapNano;
    const bool nano = le32(data) == kPcapNano || be32(data) == kPcapNano;
    if (size < kPcapFileHeader) fail(0, "the pcap file header is cut short");
    const uint32_t link = order.u32(data + 20) & 0xFFFF;
    for (size_t at = kPcapFileHeader; at < size;) {
        if (size - at < kPcapRecordHeader) fail(at, "a packet record's header is cut short");
        const uint32_t captured = order.u32(data + at + 8);
        const size_t left = size - at - kPcapRecordHeader;
        if (captured > left) {
            fail(at, "a packet record says it holds " + std::to_string(captured) +
                         " bytes, where the file has " + std::to_string(left) + " left");
        }
        const uint64_t time = uint64_t(order.u32(data + at)) * 1000000000u +
                              uint64_t(order.u32(data + at + 4)) * (nano ? 1 : 1000);
        frames.push_back({time, link, data + at + kPcapRecordHeader, captured});
        at += kPcapRecordHeader + captured;
    }
}

// One pcapng block's body, after its lengths have been checked.
struct Block {
    uint32_t type;
    const uint8_t *body;
    size_t size;
};

Block nextBlock(const uint8_t *data, size_t size, size_t at, Order &order) {
    if (size - at < kNgBlockOverhead) fail(at, "a pcapng block is cut short");
    const uint8_t *p = data + at;
    if (le32(p) == kNgSection) {
        // Each section header gives the byte order of its section.
        if (le32(p + 8) == kNgByteOrder) {
            order.big = false;
        } else if (be32(p + 8) == kNgByteOrder) {
            order.big = true;
        } else {
            fail(at, "a pcapng section header has no byte-order mark");
        }
    }
    const uint32_t length = order.u32(p + 4);
    if (length < kNgBlockOverhead || length % 4 != 0 || length > size - at) {
        fail(at, "a pcapng block says it is " + std::to_string(length) + " bytes long, where " +
                     std::to_string(size - at) + " are left");
    }
    if (order.u32(p + length - 4) != length) {
        fail(at, "a pcapng block's two lengths differ");
    }
    return Block{order.u32(p), p + 8, length - kNgBlockOverhead};
}

// The nanoseconds of one unit of an interface's time stamps: its
// if_tsresol option (a power of ten, or of two with the top bit set),
// microseconds without one.
uint64_t nanosecondsPerUnit(const Block &b, const Order &order) {
    constexpr uint16_t kEndOfOptions = 0, kTimeResolution = 9;
    for (size_t at = 8; b.size - at >= 4;) {
        const uint16_t code = order.u16(b.body + at), length = order.u16(b.body + at + 2);
        if (code == kEndOfOptions || length > b.size - at - 4) break;
        if (code == kTimeResolution && length >= 1) {
            const uint8_t v = b.body[at + 4];
            uint64_t ns = 1;
            if (v & 0x80) return (v & 0x7F) < 30 ? 1000000000u >> (v & 0x7F) : 1;
            for (int i = v; i < 9; ++i) ns *= 10;
            return ns;
        }
        at += 4 + ((size_t(length) + 3) & ~size_t(3));
    }
    return 1000;
}

void parsePcapng(const uint8_t *data, size_t size, Frames &frames) {
    Order order;
    struct Interface {
        uint32_t link;
        uint64_t unitNs;
    };
    std::vector<Interface> links;  // of the interfaces of the current section
    for (size_t at = 0; at < size;) {
        const Block b = nextBlock(data, size, at, order);
        if (b.type == kNgSection) {
            links.clear();
        } else if (b.type == kNgInterface) {
            if (b.size < 8) fail(at, "an interface block is cut short");
            links.push_back({order.u16(b.body), nanosecondsPerUnit(b, order)});
        } else if (b.type == kNgEnhancedPacket) {
            if (b.size < kNgEnhancedHeader) fail(at, "a packet block is cut short");
            const uint32_t interface = order.u32(b.body);
            const uint32_t captured = order.u32(b.body + 12);
            if (interface >= links.size()) fail(at, "a packet names an undeclared interface");
            if (captured > b.size - kNgEnhancedHeader) {
                fail(at, "a packet says it holds " + std::to_string(captured) +
                             " bytes, more than its block");
            }
            const uint64_t units = uint64_t(order.u32(b.body + 4)) << 32 | order.u32(b.body + 8);
            frames.push_back({units * links[interface].unitNs, links[interface].link,
                              b.body + kNgEnhancedHeader, captured});
        } else if (b.type == kNgSimplePacket) {
            if (b.size < 4 || links.empty()) fail(at, "a simple packet block without interface");
            const size_t captured = std::min<size_t>(order.u32(b.body), b.size - 4);
            // A simple packet has no time: it goes with the one before it.
            const uint64_t time = frames.empty() ? 0 : frames.back().time;
            frames.push_back({time, links[0].link, b.body + 4, captured});
        }
        at += b.size + kNgBlockOverhead;
    }
}
} // namespace

std::vector<Frame> captureFrames(const uint8_t *data, size_t size) {
    if (size < 4) throw CaptureError("the file is too short to be a capture");
    Frames frames;
    const uint32_t magic = le32(data);
    const uint32_t magicBig = be32(data);
    if (magic == kNgSection) {
        parsePcapng(data, size, frames);
    } else if (magic == kPcapMicro || magic == kPcapNano || magicBig == kPcapMicro ||
               magicBig == kPcapNano) {
        parsePcap(data, size, frames);
    } else {
        throw CaptureError("neither a pcap nor a pcapng file");
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame &a, const Frame &b) { return a.time < b.time; });
    return frames;
}

bool knownLink(uint32_t link) {
    for (uint32_t known : {kLinkNull, kLinkEthernet, kLinkRaw, kLinkLoop, kLinkSll, kLinkIpv4,
                           kLinkSll2}) {
        if (link == known) return true;
    }
    return false;
}

bool ipv4Start(uint32_t link, const uint8_t *frame, size_t size, size_t &start) {
    switch (link) {
    case kLinkRaw:
    case kLinkIpv4: start = 0; return true;
    case kLinkNull:
    case kLinkLoop:
        // The family word is in the capturing host's byte order for NULL,
        // in network order for LOOP; either reads as 2 one way round.
        start = 4;
        return size >= 4 && (le32(frame) == kFamilyInet || be32(frame) == kFamilyInet);
    case kLinkEthernet: {
        size_t type = 12;
        while (size >= type + 2 && be16(frame + type) == kEtherVlan) type += 4;
        start = type + 2;
        return size >= start && be16(frame + type) == kEtherIpv4;
    }
    case kLinkSll: start = 16; return size >= start && be16(frame + 14) == kEtherIpv4;
    case kLinkSll2: start = 20; return size >= start && be16(frame) == kEtherIpv4;
    default: return false;
    }
}

} // namespace tavsim
