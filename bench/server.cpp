// A small, fast server: one thread per connection, blocking sockets, every
// response written with one sendmsg. It checks nothing beyond what it needs
// to find the end of a request.
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <thread>
#include <vector>

#include "protocol.h"
#include "request_log.h"

namespace tavbench {

namespace {

// Each side reports itself active, so the side that answers first is kept
// and a connect needs one login exchange, as the raw baseline does.
struct SideStatus {
    // The two status words that the login response carries; each listener has its own pair.
    uint32_t x, y;
};

// Sends all parts even when the kernel takes only some of the bytes, and changes the caller's
// array as it goes. With parts of 64 and 584 bytes and 100 sent, the first part is dropped and the
// second resumes at offset 36 with 548 left.
bool sendParts(int fd, iovec *parts, int count) {
    while (count > 0) {
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = size_t(count);
        // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the whole
        // server.
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = size_t(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

// Built on first use and then only read, so the connection threads share it without a lock.
const std::vector<unsigned char> &chunkData() {
    static const std::vector<unsigned char> chunk(kChunkSize, 0xA5);
    return chunk;
}

const std::vector<unsigned char> &configBody() {
    static const std::vector<unsigned char> body = [] {
        std::vector<unsigned char> b(sizes::kConfigEnvelopeSize);
        // The cast keeps the low byte: index 37 gives 259, stored as 3.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7);
        return b;
    }();
    return body;
}

// Answers one request; false when the connection is to end.
bool answer(int fd, const unsigned char *request, SideStatus status,
            std::vector<unsigned char> &sink) {
    const uint8_t command = request[header::kCommandType];
    const bool cancel = request[header::kCancelFlag] != 0;
    const uint32_t addDataSize = readLE32(request + header::kAddDataSize);
    // Raw upload data follows a restore chunk request; it is read and dropped.
    for (uint32_t left = addDataSize; left > 0;) {
        // An upload larger than the sink is drained in several pieces, each overwriting the last.
        size_t piece = left < sink.size() ? left : sink.size();
        if (!recvAll(fd, sink.data(), piece)) return false;
        left -= uint32_t(piece);
    }
    unsigned char head[kHeaderSize];
    unsigned char small[sizes::kLoginResponseSize] = {};
    // The header takes the first slot, which leaves room for at most two body parts per response.
    iovec parts[3] = {{head, kHeaderSize}, {nullptr, 0}, {nullptr, 0}};
    int count = 1;
    auto body = [&](const void *data, size_t length) {
        parts[count++] = {const_cast<void *>(data), length};
    };
    switch (command) {
    case command::kLogin: {
        namespace at = tavms::loginResponse;
        buildHeader(head, command, sizes::kLoginResponseSize);
        writeLE32(small + at::kClientRecord + tavms::clientRecord::kClientWord, 7);
        writeLE32(small + at::kStatusX, status.x);
        writeLE32(small + at::kStatusY, status.y);
        writeLE32(small + at::kTailWord, 9);
        body(small, sizes::kLoginResponseSize);
        break;
    }
    case command::kGetConfig:
        buildHeader(head, command, sizes::kConfigEnvelopeSize);
        body(configBody().data(), sizes::kConfigEnvelopeSize);
        break;
    case command::kBackupChunk:
        buildHeader(head, command, sizes::kBackupChunkResponseSize);
        // The size announced here must match what follows, since the client reads exactly that
        // many bytes: a cancelled request gets 0 and no chunk.
        writeLE64(small + tavms::backupChunk::kStatus + tavms::chunkStatus::kChunkSize,
                  cancel ? 0 : kChunkSize);
        body(small, sizes::kBackupChunkResponseSize);
        if (!cancel) body(chunkData().data(), kChunkSize);
        break;
    case command::kRestoreChunk:
        buildHeader(head, command, sizes::kRestoreChunkResponseSize);
        body(small, sizes::kRestoreChunkResponseSize);
        break;
    default:  // the start requests, and anything else: no body
        buildHeader(head, command, 0);
        break;
    }
    return sendParts(fd, parts, count);
}

// Numbers the connections so that the request log can tell them apart.
std::atomic<uint32_t> connections{0};

// Runs on a thread of its own and owns `fd`, which it closes when the peer leaves or a request
// fails.
void serveConnection(int fd, SideStatus status) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint32_t connection = connections.fetch_add(1, std::memory_order_relaxed);
    RequestLog *log = RequestLog::shared();
    std::vector<unsigned char> sink(kChunkSize);
    unsigned char request[kHeaderSize];
    while (recvAll(fd, request, kHeaderSize)) {
        // Taken as soon as the header is in, before any body is read or an answer prepared.
        const int64_t arrivedNs = monotonicNs();
        const uint32_t dataSize = readLE32(request + header::kDataSize);
        // The body is read even though nothing uses it, so that the next read starts at a header.
        // One larger than the sink ends the connection.
        if (dataSize > sink.size() || !recvAll(fd, sink.data(), dataSize) ||
            !answer(fd, request, status, sink)) {
            break;
        }
        // Logged only after the response has gone out, so the second time marks the end of
        // sending.
        if (log != nullptr && log->logging() &&
            request[header::kCommandType] == command::kGetConfig) {
            log->record(connection, arrivedNs, monotonicNs());
        }
    }
    ::close(fd);
}

int listenOn(uint32_t address, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new run bind although old connections on the address still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0) {
        perror(("bench server: listen on " + dotted(address)).c_str());
        return -1;
    }
    return fd;
}

void acceptLoop(int listener, SideStatus status) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single accept call; any other ends the loop for this
            // side.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Detached because nothing joins it: the thread ends with its connection.
        std::thread(serveConnection, fd, status).detach();
    }
}

} // namespace

Sides sidesForThisRun() {
    // The third octet stays within 1 to 250: process id 1234 gives 235, so the X side is
    // 127.214.235.2.
    const uint32_t third = 1 + uint32_t(getpid()) % 250;
    const uint32_t base = (127u << 24) | (214u << 16) | (third << 8);
    return Sides{base | 2, base | 3, base | 4};
}

int serve(const Sides &sides, int readyFd) {
    int x = listenOn(sides.x, 128);
    int y = listenOn(sides.y, 128);
    // A backlog of 0 holds one connection that is never accepted; once it is
    // there, the accept queue is full and further SYNs are dropped.
    int dead = listenOn(sides.blackhole, 0);
    if (x < 0 || y < 0 || dead < 0) return 1;
    // Held open for the life of the process, because closing it could give the queue its free
    // place back.
    int filler = connectTcp(sides.blackhole);
    if (filler < 0) {
        perror("bench server: filling the blackhole's queue");
        return 1;
    }
    // Each listener names its own side active and the other not qualified.
    std::thread(acceptLoop, x, SideStatus{pcStatus::kActive, pcStatus::kNotQualified}).detach();
    std::thread(acceptLoop, y, SideStatus{pcStatus::kNotQualified, pcStatus::kActive}).detach();
    // Written only once the listeners and the filler are in place, so a client told to go ahead
    // finds all three addresses as intended.
    if (readyFd >= 0) {
        char ready = 1;
        if (::write(readyFd, &ready, 1) != 1) return 1;
        ::close(readyFd);
    }
    // pause() returns after a handled signal, hence the loop; leaving this function would end the
    // server process.
    for (;;) pause();
}

// Returns true only after the child has reported itself ready; on a failure or after five seconds
// without word the child is killed and reaped.
bool ServerProcess::start(const Sides &sides) {
    // Mapped now, so that the server and this process share it.
    RequestLog::shared();
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit skips the exit handlers and buffered output that the child inherited from its
        // parent.
        _exit(serve(sides, ready[1]));
    }
    ::close(ready[1]);
    pollfd p = {ready[0], POLLIN, 0};
    char byte = 0;
    // If the child dies early, the pipe's last write end closes, poll wakes and read returns 0, so
    // the failure shows at once and not after the full wait.
    bool up = pid_ > 0 && poll(&p, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!up) stop();
    return up;
}

void ServerProcess::stop() {
    // The test matters, as kill with -1 would signal every process this user may signal. Resetting
    // pid_ afterwards lets the destructor call stop() again without effect.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the child, which would otherwise remain as a zombie.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace tavbench
