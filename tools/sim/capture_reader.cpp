#include "capture_reader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>

namespace tavsim {

namespace {
constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr uint32_t kPcapNano = 0xA1B23C4D;
constexpr uint32_t kNgSection = 0x0A0D0D0A;
constexpr uint32_t kNgByteOrder = 0x1A2B3C4D;
constexpr uint32_t kNgInterface = 1;
constexpr uint32_t kNgSimplePacket = 3;
constexpr uint32_t kNgEnhancedPacket = 6;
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

constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;
// Offsets at or beyond this past a stream's start are taken for bytes sent
// before it (a retransmitted SYN's view): streams are below 2 GiB.
constexpr uint32_t kBehindStart = 0x80000000u;

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// A file's integers, in the byte order its header announced.
struct Order {
    bool big = false;
    uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
    uint16_t u16(const uint8_t *p) const { return big ? be16(p) : uint16_t(p[0] | p[1] << 8); }
};

[[noreturn]] void fail(size_t at, const std::string &what) {
    throw CaptureError("at byte " + std::to_string(at) + ": " + what);
}

bool knownLink(uint32_t link) {
    for (uint32_t known : {kLinkNull, kLinkEthernet, kLinkRaw, kLinkLoop, kLinkSll, kLinkIpv4,
                           kLinkSll2}) {
        if (link == known) return true;
    }
    return false;
}

// Where the IPv4 header starts in a frame of `link`; false for frames that
// carry something else, or a link layer this reader does not know.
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

// One TCP segment, taken out of its IPv4 packet.
struct Segment {
    uint32_t address[2];  // source, destination
    uint16_t port[2];
    uint32_t seq;
    uint8_t flags;
    const uint8_t *payload;
    size_t size;
};

// False for anything that is not a whole IPv4 TCP header: other protocols,
// fragments, and headers the capture cut off.
bool tcpSegment(const uint8_t *ip, size_t size, Segment &s) {
    if (size < 20 || ip[0] >> 4 != 4 || ip[9] != kTcpProtocol) return false;
    const size_t ipHeader = size_t(ip[0] & 0x0F) * 4;
    // A length of 0 is a segment the sender's card was to cut up (TCP
    // segmentation offload): it is as long as what was captured.
    const size_t stated = be16(ip + 2);
    const size_t total = stated == 0 ? size : std::min(stated, size);
    if ((be16(ip + 6) & 0x3FFF) != 0 || ipHeader < 20 || total < ipHeader + 20) return false;
    const uint8_t *tcp = ip + ipHeader;
    const size_t tcpHeader = size_t(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || total < ipHeader + tcpHeader) return false;
    s.address[0] = be32(ip + 12);
    s.address[1] = be32(ip + 16);
    s.port[0] = be16(tcp);
    s.port[1] = be16(tcp + 2);
    s.seq = be32(tcp + 4);
    s.flags = tcp[13];
    s.payload = tcp + tcpHeader;
    s.size = total - ipHeader - tcpHeader;
    return true;
}

// Puts the segments of every connection to the server port back into the
// byte streams they were cut from.
class Assembler {
public:
    explicit Assembler(uint16_t serverPort) : serverPort_(serverPort) {}

    void frame(uint32_t link, const uint8_t *frame, size_t size);
    Capture finish();

private:
    struct Pending {
        Bytes bytes;
        uint64_t packet;
    };
    struct HalfState {
        uint32_t base = 0;  // sequence number of the stream's first byte
        bool based = false;
        std::map<size_t, Pending> pending;  // segments ahead of a hole
    };
    using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;

    void segment(const Segment &s);
    size_t connectionFor(const Segment &s, int from);
    void add(size_t connection, int from, const Segment &s);
    static void append(StreamHalf &half, const uint8_t *p, size_t n, uint64_t packet);
    static void takePending(StreamHalf &half, HalfState &state);
    static void rebase(StreamHalf &half, HalfState &state, uint32_t base);

    uint16_t serverPort_;
    uint64_t packets_ = 0;
    uint64_t unreadLinks_ = 0;
    Capture capture_;
    std::vector<std::array<HalfState, 2>> states_;
    std::map<Key, size_t> open_;
};

void Assembler::frame(uint32_t link, const uint8_t *frame, size_t size) {
    ++packets_;
    size_t start = 0;
    Segment s;
    if (!knownLink(link)) {
        ++unreadLinks_;
    } else if (ipv4Start(link, frame, size, start) && tcpSegment(frame + start, size - start, s)) {
        segment(s);
    }
}

void Assembler::segment(const Segment &s) {
    const int from = s.port[1] == serverPort_ ? kFromClient
                     : s.port[0] == serverPort_ ? kFromServer
                                                : -1;
    if (from < 0) return;
    add(connectionFor(s, from), from, s);
}

// The connection a segment belongs to; a client's SYN with a new sequence
// number on a known address pair is a new connection on a reused port.
size_t Assembler::connectionFor(const Segment &s, int from) {
    const int client = from == kFromClient ? 0 : 1;
    const int server = 1 - client;
    const Key key{s.address[client], s.port[client], s.address[server], s.port[server]};
    auto found = open_.find(key);
    const bool opening = from == kFromClient && (s.flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
    const StreamHalf *known =
        found == open_.end() ? nullptr : &capture_.connections[found->second].half[kFromClient];
    if (known && !(opening && known->sawStart &&
                   states_[found->second][kFromClient].base != s.seq + 1)) {
        return found->second;
    }
    TcpConnection c;
    c.clientAddress = s.address[client];
    c.clientPort = s.port[client];
    c.serverAddress = s.address[server];
    c.serverPort = s.port[server];
    auto &servers = capture_.serverAddresses;
    if (std::find(servers.begin(), servers.end(), c.serverAddress) == servers.end()) {
        servers.push_back(c.serverAddress);
    }
    capture_.connections.push_back(c);
    states_.emplace_back();
    open_[key] = capture_.connections.size() - 1;
    return capture_.connections.size() - 1;
}

void Assembler::add(size_t connection, int from, const Segment &s) {
    StreamHalf &half = capture_.connections[connection].half[from];
    HalfState &state = states_[connection][from];
    if (s.flags & kTcpSyn) {
        // The SYN takes one sequence number; data follows it. Data seen
        // before it (a file not in the order the packets went) was placed
        // from a guessed start, and moves to its true place.
        if (state.based && !half.sawStart) {
            rebase(half, state, s.seq + 1);
        }
        state.base = s.seq + 1;
        state.based = half.sawStart = true;
        return;
    }
    if (s.size == 0) return;
    if (!state.based) {
        state.base = s.seq;  // joined in the middle: the stream's start is unknown
        state.based = true;
    }
    if (!half.sawStart && s.seq - state.base >= kBehindStart) {
        rebase(half, state, s.seq);  // the guessed start was too late
    }
    const uint32_t relative = s.seq - state.base;
    if (relative >= kBehindStart) return;
    size_t offset = relative;
    const uint8_t *p = s.payload;
    size_t n = s.size;
    const size_t next = half.data.size();
    if (offset + n <= next) return;  // a retransmission of what we have
    if (offset < next) {
        p += next - offset;
        n -= next - offset;
        offset = next;
    }
    if (offset > next) {
        Pending &slot = state.pending[offset];
        if (n > slot.bytes.size()) slot = Pending{Bytes(p, p + n), packets_};
        return;
    }
    append(half, p, n, packets_);
    takePending(half, state);
}

void Assembler::append(StreamHalf &half, const uint8_t *p, size_t n, uint64_t packet) {
    half.marks.push_back({half.data.size(), packet});
    half.data.insert(half.data.end(), p, p + n);
}

// The stream again from `base`: what was placed from the guessed start goes
// back among the pending segments, each run at its offset from `base`, and
// joins the stream as the holes before it fill.
void Assembler::rebase(StreamHalf &half, HalfState &state, uint32_t base) {
    const uint32_t shift = state.base - base;
    if (shift >= kBehindStart) return;  // the guess lay before the SYN: nothing to move
    std::map<size_t, Pending> moved;
    for (auto &p : state.pending) moved[p.first + shift] = std::move(p.second);
    for (size_t i = 0; i < half.marks.size(); ++i) {
        const size_t from = half.marks[i].offset;
        const size_t to = i + 1 < half.marks.size() ? half.marks[i + 1].offset : half.data.size();
        moved[from + shift] = Pending{Bytes(half.data.begin() + from, half.data.begin() + to),
                                      half.marks[i].packet};
    }
    half.data.clear();
    half.marks.clear();
    state.pending = std::move(moved);
    state.base = base;
    takePending(half, state);
}

// Segments that arrived early join the stream once the hole before them
// has been filled.
void Assembler::takePending(StreamHalf &half, HalfState &state) {
    while (!state.pending.empty() && state.pending.begin()->first <= half.data.size()) {
        auto first = state.pending.begin();
        const size_t skip = half.data.size() - first->first;
        const Bytes &b = first->second.bytes;
        if (skip < b.size()) append(half, b.data() + skip, b.size() - skip, first->second.packet);
        state.pending.erase(first);
    }
}

Capture Assembler::finish() {
    for (size_t c = 0; c < states_.size(); ++c) {
        for (int from = 0; from < 2; ++from) {
            capture_.connections[c].half[from].lostData = !states_[c][from].pending.empty();
        }
    }
    if (capture_.connections.empty()) {
        std::string why = "no TCP connection to port " + std::to_string(serverPort_) + " in " +
                          std::to_string(packets_) + " packets";
        if (unreadLinks_) {
            why += " (" + std::to_string(unreadLinks_) + " on link layers other than Ethernet, "
                   "raw IPv4, Linux cooked and BSD loopback)";
        }
        throw CaptureError(why);
    }
    return std::move(capture_);
}

// A packet of the file with the time it was captured, in nanoseconds: the
// packets are put back together in the order of their times, which a file
// merged from several captures need not keep.
struct Frame {
    uint64_t time;
    uint32_t link;
    const uint8_t *data;
    size_t size;
};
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

uint64_t StreamHalf::packetAt(size_t offset) const {
    auto after = std::upper_bound(marks.begin(), marks.end(), offset,
                                  [](size_t o, const Mark &m) { return o < m.offset; });
    return after == marks.begin() ? 0 : (after - 1)->packet;
}

Capture parseCapture(const uint8_t *data, size_t size, uint16_t serverPort) {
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
    Assembler assembler(serverPort);
    for (const Frame &f : frames) {
        assembler.frame(f.link, f.data, f.size);
    }
    return assembler.finish();
}

Capture readCapture(const std::string &path, uint16_t serverPort) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) throw CaptureError(strerror(errno));
    Bytes data;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    if (ferror(file.get())) throw CaptureError(strerror(errno));
    return parseCapture(data.data(), data.size(), serverPort);
}

std::string addressText(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

} // namespace tavsim
