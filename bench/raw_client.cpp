#include "raw_client.h"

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
    if (fd_ < 0) return false;
    unsigned char request[kHeaderSize + kLoginRequestSize] = {};
    buildHeader(request, kCmdLogin, kLoginRequestSize);
    // The login record travels XOR-encoded with the request id as key.
    for (size_t i = 0; i < kLoginRequestSize; ++i) {
        request[kHeaderSize + i] ^= request[kRequestIdAt + i % 16];
    }
    unsigned char response[kHeaderSize + kLoginResponseSize];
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
    buildHeader(request, kCmdGetConfig, 0);
    unsigned char response[kHeaderSize + kConfigResponseSize];
    return exchange(request, sizeof request, response, sizeof response);
}

bool RawClient::backupImage(size_t chunks) {
    static std::vector<unsigned char> buffer(kChunkSize);
    unsigned char request[kHeaderSize];
    unsigned char response[kHeaderSize + kBackupResponseSize];
    buildHeader(request, kCmdStartBackup, 0);
    if (!exchange(request, kHeaderSize, response, kHeaderSize)) return false;
    buildHeader(request, kCmdBackupChunk, 0);
    for (size_t i = 0; i < chunks; ++i) {
        if (!exchange(request, sizeof request, response, sizeof response)) {
            return false;
        }
        const uint64_t size = getLE64(response + kHeaderSize);
        if (size > buffer.size() || !recvAll(fd_, buffer.data(), size_t(size))) {
            return false;
        }
    }
    return true;
}

bool RawClient::restoreImage(size_t chunks, const unsigned char *chunk) {
    unsigned char request[kHeaderSize + kRestoreRequestSize] = {};
    unsigned char response[kHeaderSize + kRestoreResponseSize];
    buildHeader(request, kCmdStartRestore, 0);
    if (!exchange(request, kHeaderSize, response, kHeaderSize)) return false;
    for (size_t i = 0; i < chunks; ++i) {
        buildHeader(request, kCmdRestoreChunk, kRestoreRequestSize,
                    uint32_t(kChunkSize), i + 1 == chunks ? 1 : 0);
        putLE64(request + kHeaderSize + 16, kChunkSize);
        putLE32(request + kHeaderSize + 24, uint32_t(i));
        putLE32(request + kHeaderSize + 28, uint32_t(chunks - 1));
        if (!sendAll(fd_, request, sizeof request) ||
            !exchange(chunk, kChunkSize, response, sizeof response)) {
            return false;
        }
    }
    return true;
}

} // namespace tavbench
