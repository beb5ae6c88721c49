// Reading a capture of the pair's traffic: a pcap or pcapng file, as the
// simulator's --pcap or tshark writes it, turned back into the byte
// streams of each TCP connection to the server port. The file is read
// whole; every length in it is checked before it is used, so a truncated
// or hostile file ends in a CaptureError naming the place, never in a
// read past the buffer.
#ifndef TAVMS_SIM_CAPTURE_READER_H
#define TAVMS_SIM_CAPTURE_READER_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace tavsim {

struct CaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum Direction { kFromClient = 0, kFromServer = 1 };

// One direction of one connection, reassembled by sequence number.
struct StreamHalf {
    Bytes data;  // every byte up to the first one the capture lost
    // Where each run of `data` begins, and the number of the packet that
    // carried it, in file order: what puts messages of different
    // connections in the order they were sent.
    struct Mark {
        size_t offset;
        uint64_t packet;
    };
    std::vector<Mark> marks;
    bool lostData = false;  // bytes after `data` were seen, some before them not
    bool sawStart = false;  // the SYN was in the capture

    // The packet number of the byte at `offset` of `data`.
    uint64_t packetAt(size_t offset) const;
};

struct TcpConnection {
    uint32_t clientAddress = 0, serverAddress = 0;  // host order
    uint16_t clientPort = 0, serverPort = 0;
    StreamHalf half[2];  // indexed by Direction
};

struct Capture {
    std::vector<TcpConnection> connections;  // in the order they were first seen
    std::vector<uint32_t> serverAddresses;   // the same, without repeats
};

// The connections to `serverPort` in a capture file's bytes.
Capture parseCapture(const uint8_t *data, size_t size, uint16_t serverPort);
// The same for the file at `path`; a file that cannot be read is a
// CaptureError too.
Capture readCapture(const std::string &path, uint16_t serverPort);

std::string addressText(uint32_t address);

} // namespace tavsim

#endif
