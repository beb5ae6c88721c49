/*
 * Moves exact byte counts over blocking sockets and opens the TCP connections that carry them;
 * both ends of the benchmark use these loops.
 */
#include "protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavbench {

bool sendAll(int fd, const void *data, size_t length) {
    const char *at = static_cast<const char *>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= size_t(n);
    }
    return true;
}

bool recvAll(int fd, void *buffer, size_t length) {
    char *at = static_cast<char *>(buffer);
    while (length > 0) {
        ssize_t n = ::recv(fd, at, length, 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the peer closed its end, so a message cut short counts as failure.
        if (n <= 0) return false;
        at += n;
        length -= size_t(n);
    }
    return true;
}

int connectTcp(uint32_t hostOrderAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    int one = 1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string dotted(uint32_t a) {
    // The highest byte comes first: 0x01020304 gives 1, 2, 3, 4.
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) +
           "." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

} // namespace tavbench
