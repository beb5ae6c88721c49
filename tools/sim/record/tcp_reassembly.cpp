#include "record/tcp_reassembly.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>

namespace tavsim {

namespace {
constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;
// Offsets at or beyond this past a stream's start are taken for bytes sent
// before it (a retransmitted SYN's view): streams are below 2 GiB.
constexpr uint32_t kBehindStart = 0x80000000u;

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
} // namespace

Capture reassemble(const std::vector<Frame> &frames, uint16_t serverPort) {
    Assembler assembler(serverPort);
    for (const Frame &f : frames) {
        assembler.frame(f.link, f.data, f.size);
    }
    return assembler.finish();
}

uint64_t StreamHalf::packetAt(size_t offset) const {
    auto after = std::upper_bound(marks.begin(), marks.end(), offset,
                                  [](size_t o, const Mark &m) { return o < m.offset; });
    return after == marks.begin() ? 0 : (after - 1)->packet;
}

} // namespace tavsim
