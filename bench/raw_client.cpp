/*
 * Speaks the benchmark server's protocol over one socket, looking at nothing in the responses
 * except a backup chunk's size. A connect method opens fd_ and logs in; the request methods then
 * use that descriptor, so a connect must have succeeded first. Each response is read to its last
 * byte before the next request goes out, because leftover bytes would be taken for the start of
 * the next response. After a failed request the stream may stand in mid-message; connecting again
 * closes it and starts afresh.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "protocol.h"

namespace tavbench {

bool RawClient::exchange(const unsigned char *request, size_t requestSize,
                         unsigned char *response, size_t responseSize) {
    return sendAll(fd_, request, requestSize) &&
           recvAll(fd_, response, responseSize);
}

bool RawClient::connectAndLogin(uint32_t address) {
    close();
    fd_ = connectTcp(address);
    return fd_ >= 0 && login();
}

namespace {

// A non-blocking socket with its connect to address:kPort begun; -1 when
// the connect failed at once.
int startConnect(uint32_t hostOrderAddress) {
    // Non-blocking, so that the second side's connect can start while the first is still under
    // way.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A failed connect makes a socket writable too, so POLLOUT alone proves nothing; SO_ERROR holds
// the real outcome.
bool connectedWithoutError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Waits for the first of the two connects to succeed; its index, or -1.
int firstConnected(int fds[2]) {
    // poll skips negative descriptors, so a side whose connect failed at once can stay in the
    // array as -1.
    struct pollfd wait[2] = {{fds[0], POLLOUT, 0}, {fds[1], POLLOUT, 0}};
    // `open` counts the sides still undecided; with both at -1 the loop never runs and the result
    // is -1.
    for (int open = (fds[0] >= 0) + (fds[1] >= 0); open > 0;) {
        if (poll(wait, 2, -1) < 0) return -1;
        for (int i = 0; i < 2; ++i) {
            if (wait[i].fd < 0 || wait[i].revents == 0) continue;
            // When both sides are ready in the same poll, index 0 wins.
            if (connectedWithoutError(fds[i])) return i;
            // Takes the failed side out of the next poll, which would otherwise return at once for
            // it again and again.
            wait[i].fd = -1;
            --open;
        }
    }
    return -1;
}

} // namespace

bool RawClient::connectBothAndLogin(uint32_t x, uint32_t y) {
    close();
    int fds[2] = {startConnect(x), startConnect(y)};
    const int first = firstConnected(fds);
    // Closes the losing socket, or both when `first` is -1.
    for (int i = 0; i < 2; ++i) {
        if (i != first && fds[i] >= 0) ::close(fds[i]);
    }
    if (first < 0) return false;
    fd_ = fds[first];
    const int one = 1;
    // The transfers that follow expect a blocking socket, so the flag needed for the parallel
    // connect is cleared before the login.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        close();
        return false;
    }
    return login();
}

bool RawClient::login() {
    unsigned char request[kHeaderSize + sizes::kLoginRequestSize] = {};
    buildHeader(request, command::kLogin, sizes::kLoginRequestSize);
    // The login record travels XOR-encoded with the request id as key.
    for (size_t i = 0; i < sizes::kLoginRequestSize; ++i) {
        // The 16 id bytes repeat over the record: byte 17 is combined with id byte 1.
        request[kHeaderSize + i] ^= request[header::kRequestId + i % 16];
    }
    unsigned char response[kHeaderSize + sizes::kLoginResponseSize];
    return exchange(request, sizeof request, response, sizeof response);
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool RawClient::getConfig() {
    unsigned char request[kHeaderSize];
    buildHeader(request, command::kGetConfig, 0);
    unsigned char response[kHeaderSize + sizes::kConfigEnvelopeSize];
    return exchange(request, sizeof request, response, sizeof response);
}

bool RawClient::backupImage(size_t chunks) {
    static std::vector<unsigned char> buffer(kChunkSize);
    unsigned char request[kHeaderSize];
    unsigned char response[kHeaderSize + sizes::kBackupChunkResponseSize];
    buildHeader(request, command::kStartBackup, 0);
    if (!exchange(request, kHeaderSize, response, kHeaderSize)) return false;
    // The chunk request is the same for each chunk, so one header serves the whole loop.
    buildHeader(request, command::kBackupChunk, 0);
    for (size_t i = 0; i < chunks; ++i) {
        if (!exchange(request, sizeof request, response, sizeof response)) {
            return false;
        }
        const uint64_t size = readLE64(response + kHeaderSize + tavms::backupChunk::kStatus +
                                       tavms::chunkStatus::kChunkSize);
        // The size comes from the peer and is checked before the read, which would otherwise run
        // past the buffer.
        if (size > buffer.size() || !recvAll(fd_, buffer.data(), size_t(size))) {
            return false;
        }
    }
    return true;
}

bool RawClient::restoreImage(size_t chunks, const unsigned char *chunk) {
    unsigned char request[kHeaderSize + sizes::kRestoreChunkRequestSize] = {};
    unsigned char response[kHeaderSize + sizes::kRestoreChunkResponseSize];
    buildHeader(request, command::kStartRestore, 0);
    if (!exchange(request, kHeaderSize, response, kHeaderSize)) return false;
    for (size_t i = 0; i < chunks; ++i) {
        // Rebuilt for each chunk because the last flag changes: with 3 chunks the flags are 0, 0,
        // 1, the part numbers 0, 1, 2 and the last part number 2 throughout.
        buildHeader(request, command::kRestoreChunk, sizes::kRestoreChunkRequestSize,
                    uint32_t(kChunkSize), i + 1 == chunks ? 1 : 0);
        unsigned char *status = request + kHeaderSize + tavms::restoreChunk::kStatus;
        writeLE64(status + tavms::chunkStatus::kChunkSize, kChunkSize);
        writeLE32(status + tavms::chunkStatus::kPartNo, uint32_t(i));
        writeLE32(status + tavms::chunkStatus::kLastPartNo, uint32_t(chunks - 1));
        if (!sendAll(fd_, request, sizeof request) ||
            !exchange(chunk, kChunkSize, response, sizeof response)) {
            return false;
        }
    }
    return true;
}

} // namespace tavbench
