#include "record/pcap.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <vector>

namespace tavsim {

namespace {
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeRawIp = 101;  // packets start with the IPv4 header
constexpr size_t kRecordHeader = 16;  // time stamp, captured and original length
constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;
// Larger payloads are cut into segments of this size, so every packet
// stays within IPv4's 64 KiB and reads as real TCP traffic would.
constexpr size_t kMaxSegment = 16384;

void put16be(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32be(uint8_t *p, uint32_t v) {
    put16be(p, uint16_t(v >> 16));
    put16be(p + 2, uint16_t(v));
}

void put32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t sumWords(const uint8_t *p, size_t size, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (size & 1) sum += uint32_t(p[size - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The TCP checksum covers a pseudo-header of the addresses, the protocol
// and the TCP length.
uint16_t tcpChecksum(const uint8_t *ip, const uint8_t *tcp, size_t tcpSize) {
    uint8_t pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16be(pseudo + 10, uint16_t(tcpSize));
    return fold(sumWords(tcp, tcpSize, sumWords(pseudo, sizeof pseudo)));
}
} // namespace

PcapWriter::~PcapWriter() {
    if (file_) fclose(file_);
}

bool PcapWriter::open(const std::string &path, std::string &error) {
    file_ = fopen(path.c_str(), "wb");
    if (!file_) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // Unbuffered, so that each record below reaches the file in the one
    // write it is given: a simulator that is killed leaves a capture that
    // ends on a packet boundary, which readers take as a whole file.
    setvbuf(file_, nullptr, _IONBF, 0);
    uint8_t header[24] = {};
    put32le(header, kPcapMagic);
    header[4] = 2;  // version 2.4
    header[6] = 4;
    put32le(header + 16, 65535);  // snapshot length
    put32le(header + 20, kLinkTypeRawIp);
    fwrite(header, 1, sizeof header, file_);
    return true;
}

int PcapWriter::opened(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                       uint16_t serverPort) {
    if (!file_) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextId_++;
    Flow flow{{clientAddress, serverAddress}, {clientPort, serverPort}, {1000, 5000}};
    segment(flow, 0, kSyn, nullptr, 0);
    segment(flow, 1, kSyn | kAck, nullptr, 0);
    segment(flow, 0, kAck, nullptr, 0);
    flows_[id] = flow;
    return id;
}

void PcapWriter::fromClient(int id, const uint8_t *data, size_t size) { send(id, 0, data, size); }

void PcapWriter::fromServer(int id, const uint8_t *data, size_t size) { send(id, 1, data, size); }

void PcapWriter::send(int id, int from, const uint8_t *data, size_t size) {
    if (!file_ || size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = flows_.find(id);
    if (found == flows_.end()) return;
    for (size_t at = 0; at < size; at += kMaxSegment) {
        size_t piece = size - at < kMaxSegment ? size - at : kMaxSegment;
        segment(found->second, from, kPush | kAck, data + at, piece);
    }
}

void PcapWriter::closed(int id) {
    if (!file_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = flows_.find(id);
    if (found == flows_.end()) return;
    segment(found->second, 1, kFin | kAck, nullptr, 0);
    segment(found->second, 0, kFin | kAck, nullptr, 0);
    segment(found->second, 1, kAck, nullptr, 0);
    flows_.erase(found);
}

// One packet: pcap record header, IPv4 header, TCP header, payload, built
// in one buffer and written with one call.
void PcapWriter::segment(Flow &flow, int from, uint8_t flags, const uint8_t *data, size_t size) {
    int to = 1 - from;
    const size_t packetSize = kIpHeader + kTcpHeader + size;
    std::vector<uint8_t> record(kRecordHeader + packetSize, 0);
    uint8_t *ip = record.data() + kRecordHeader;
    ip[0] = 0x45;  // IPv4, five-word header
    put16be(ip + 2, uint16_t(packetSize));
    ip[6] = 0x40;  // do not fragment
    ip[8] = 64;    // time to live
    ip[9] = 6;     // TCP
    put32be(ip + 12, flow.address[from]);
    put32be(ip + 16, flow.address[to]);
    put16be(ip + 10, fold(sumWords(ip, kIpHeader)));

    uint8_t *tcp = ip + kIpHeader;
    put16be(tcp, flow.port[from]);
    put16be(tcp + 2, flow.port[to]);
    put32be(tcp + 4, flow.next[from]);
    put32be(tcp + 8, (flags & kAck) ? flow.next[to] : 0);
    tcp[12] = 5 << 4;  // five-word header
    tcp[13] = flags;
    put16be(tcp + 14, 65535);  // window
    if (size) memcpy(tcp + kTcpHeader, data, size);
    put16be(tcp + 16, tcpChecksum(ip, tcp, kTcpHeader + size));
    // SYN and FIN take one sequence number each.
    flow.next[from] += uint32_t(size) + ((flags & (kSyn | kFin)) ? 1 : 0);

    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    put32le(record.data(), uint32_t(micros / 1000000));
    put32le(record.data() + 4, uint32_t(micros % 1000000));
    put32le(record.data() + 8, uint32_t(packetSize));
    put32le(record.data() + 12, uint32_t(packetSize));
    fwrite(record.data(), 1, record.size(), file_);
}

} // namespace tavsim
