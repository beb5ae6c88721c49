// The baseline: the same streams as the library's requests, moved with plain
// blocking socket calls on a TCP_NODELAY socket and nothing else.
#ifndef TAVMTL_BENCH_RAW_CLIENT_H
#define TAVMTL_BENCH_RAW_CLIENT_H

#include <stddef.h>
#include <stdint.h>

namespace tavbench {

class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient() { close(); }

    // A TCP connect and one login round trip (64 + 572 out, 64 + 584 in).
    bool connectAndLogin(uint32_t address);
    // Both sides connected at once, one login on the first that answers,
    // the other socket closed: the fair limit of a dual-side connect.
    bool connectBothAndLogin(uint32_t x, uint32_t y);
    void close();
    bool connected() const { return fd_ >= 0; }

    // 64 bytes out, 64 + 1592 in.
    bool getConfig();
    // A start exchange, then per chunk: 64 out, 64 + 24 in, the chunk in,
    // always into the same buffer.
    bool backupImage(size_t chunks);
    // A start exchange, then per chunk: 64 + 48 and the chunk out, 64 + 4 in.
    bool restoreImage(size_t chunks, const unsigned char *chunk);

private:
    bool exchange(const unsigned char *request, size_t requestSize,
                  unsigned char *response, size_t responseSize);
    bool login();
    int fd_ = -1;
};

} // namespace tavbench

#endif
