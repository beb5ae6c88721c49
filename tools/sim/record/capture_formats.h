// The formats of a capture file: pcap (either byte order, micro- or
// nanosecond time stamps) and pcapng (its sections, interfaces and packet
// blocks), and the link layers of loopback captures, down to where each
// packet's IPv4 header starts. Every length is checked before it is used.
#ifndef TAVMS_SIM_CAPTURE_FORMATS_H
#define TAVMS_SIM_CAPTURE_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tavsim {

// A packet of the file with the time it was captured, in nanoseconds, and
// the link layer it was captured on.
struct Frame {
    uint64_t time;
    uint32_t link;
    const uint8_t *data;
    size_t size;
};

// The packets of a pcap or pcapng file's bytes, in the order of their
// times, which a file merged from several captures need not keep; throws
// CaptureError for a file of neither format or one cut short.
std::vector<Frame> captureFrames(const uint8_t *data, size_t size);

// Whether this reader knows the link layer.
bool knownLink(uint32_t link);
// Where the IPv4 header starts in a frame of `link`; false for frames that
// carry something else, or a link layer this reader does not know.
bool ipv4Start(uint32_t link, const uint8_t *frame, size_t size, size_t &start);

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

} // namespace tavsim

#endif
