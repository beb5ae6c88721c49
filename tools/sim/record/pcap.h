// A capture of the simulator's own conversations, written as a pcap file
// that Wireshark and tshark read: every request and answer as the TCP
// segments of its connection, with the handshake and the close. No capture
// privileges are needed, since the simulator writes what it reads and
// sends itself. Each packet goes to the file whole, the moment it is
// written, so the capture of a killed simulator ends on a packet boundary.
#ifndef TAVMS_SIM_PCAP_H
#define TAVMS_SIM_PCAP_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>

namespace tavsim {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates the file; false with the reason in `error`.
    bool open(const std::string &path, std::string &error);

    // A connection from client to server (addresses and ports in host
    // order); returns its id for the calls below.
    int opened(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
               uint16_t serverPort);
    void fromClient(int id, const uint8_t *data, size_t size);
    void fromServer(int id, const uint8_t *data, size_t size);
    void closed(int id);

private:
    struct Flow {
        uint32_t address[2];  // [0] client, [1] server
        uint16_t port[2];
        uint32_t next[2];     // the next sequence number each end sends
    };
    enum Flag : uint8_t { kFin = 0x01, kSyn = 0x02, kPush = 0x08, kAck = 0x10 };

    void segment(Flow &flow, int from, uint8_t flags, const uint8_t *data, size_t size);
    void send(int id, int from, const uint8_t *data, size_t size);

    std::mutex mutex_;
    FILE *file_ = nullptr;
    std::map<int, Flow> flows_;
    int nextId_ = 1;
};

} // namespace tavsim

#endif
