// Sockets on POSIX: BSD sockets with poll-based readiness waits.
//
// A socket handle is a pointer to a held object, so that a thread that still
// uses a socket another thread has closed never sees its descriptor reused.
// Descriptors are non-blocking from the start: connect waits in poll, and
// every send and receive asks only for what can move at once. A close from
// another thread interrupts a connect in progress by shutting the socket
// down, which on Linux ends an attempt still waiting for its SYN to be
// answered and wakes the poll on it (closing the descriptor would not).
// A connect thus needs no descriptor beyond its socket: at the descriptor
// limit a side's attempt cannot fail for want of one after the sockets
// have been had.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/atomic.h"
#include "platform/backend.h"
#include "platform/posix/descriptors.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

struct SocketObject {
    int fd;
    AtomicInt holds;
    pthread_mutex_t lock;
    // Set by a close. Checked under `lock` before the attempt begins, so a
    // close either comes first and is seen, or finds the attempt begun and
    // ends it by its shutdown.
    bool closed;
};

// Socket values travel as opaque integers in the public types.
SocketObject *object(Socket s) { return reinterpret_cast<SocketObject *>(s); }

void setLastError(int error) { errno = error; }

void releaseObject(SocketObject *o) {
    if (o->holds.fetchSub(1) != 1) {
        return;
    }
    ::close(o->fd);
    pthread_mutex_destroy(&o->lock);
    free(o);
}

bool isClosed(SocketObject *o) {
    pthread_mutex_lock(&o->lock);
    const bool closed = o->closed;
    pthread_mutex_unlock(&o->lock);
    return closed;
}

// Starts the attempt unless the socket is closed already: 0 = connected at
// once, -1 with errno set otherwise (EINPROGRESS while it goes on).
int beginConnect(SocketObject *o, const sockaddr_in *address) {
    pthread_mutex_lock(&o->lock);
    int rc = -1;
    int error = ECONNABORTED;
    if (!o->closed) {
        rc = ::connect(o->fd, reinterpret_cast<const sockaddr *>(address),
                       sizeof *address);
        error = errno;
    }
    pthread_mutex_unlock(&o->lock);
    setLastError(error);
    return rc;
}

// The milliseconds left of the connect bound, 0 when it has passed. Its
// clock is the table's, as every deadline's is, so a test that scripts the
// clock scripts the bound too.
int connectTimeLeft(uint32_t start) {
    const uint32_t elapsed = sys.tickCount() - start;
    if (elapsed >= connectTimeoutMs) {
        return 0;
    }
    const uint32_t left = connectTimeoutMs - elapsed;
    return left > uint32_t(INT_MAX) ? INT_MAX : int(left);
}

// Waits for an in-progress connect to finish or for a close to end it, at
// most connectTimeoutMs: without a bound of its own the attempt would last
// as long as the host's SYN retries (more than two minutes on Linux).
int awaitConnect(SocketObject *o) {
    struct pollfd fds[1] = {{o->fd, POLLOUT, 0}};
    const uint32_t start = sys.tickCount();
    for (;;) {
        const int left = connectTimeLeft(start);
        if (left == 0) {
            setLastError(ETIMEDOUT);
            return -1;
        }
        int n = poll(fds, 1, left);
        if (n <= 0 && (n == 0 || errno == EINTR)) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (isClosed(o)) {
            setLastError(ECONNABORTED);
            return -1;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(o->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return -1;
        }
        if (error != 0) {
            setLastError(error);
            return -1;
        }
        return 0;
    }
}

// The starts of the socket library not yet ended.
AtomicInt &startups() {
    static AtomicInt count = {0};
    return count;
}

} // namespace

} // namespace backend

// A connect here opens nothing of its own and never reports
// kConnectNoResource; this is only the name such a report would carry.
const char *const connectResourceCall = "connect()";

namespace backend {

Socket socketOpen() {
    int fd = keepAboveStandardStreams(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        return kInvalidSocket;
    }
    SocketObject *o = static_cast<SocketObject *>(malloc(sizeof(SocketObject)));
    if (o == nullptr) {
        ::close(fd);
        setLastError(ENOMEM);
        return kInvalidSocket;
    }
    o->fd = fd;
    o->holds.store(1);
    pthread_mutex_init(&o->lock, nullptr);
    o->closed = false;
    return reinterpret_cast<Socket>(o);
}

int socketConnect(Socket s, const sockaddr_in *address) {
    SocketObject *o = object(s);
    if (beginConnect(o, address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return -1;
    }
    return awaitConnect(o);
}

int socketClose(Socket s) {
    SocketObject *o = object(s);
    pthread_mutex_lock(&o->lock);
    bool wasClosed = o->closed;
    o->closed = true;
    pthread_mutex_unlock(&o->lock);
    if (wasClosed) {
        setLastError(EBADF);
        return -1;
    }
    // Ends a connect in progress in another holder, and transfers it may
    // still be blocked in.
    ::shutdown(o->fd, SHUT_RDWR);
    releaseObject(o);
    return 0;
}

Socket socketRetain(Socket s) {
    object(s)->holds.fetchAdd(1);
    return s;
}

void socketRelease(Socket s) { releaseObject(object(s)); }

int socketSetNoDelay(Socket s) {
    int one = 1;
    return setsockopt(object(s)->fd, IPPROTO_TCP, TCP_NODELAY, &one,
                      sizeof one) == 0
               ? 0
               : -1;
}

int socketWait(Socket s, bool forWrite, unsigned int seconds) {
    const short wanted = forWrite ? POLLOUT : POLLIN;
    struct pollfd fd = {object(s)->fd, wanted, 0};
    // A limit of more than INT_MAX milliseconds is waited in pieces.
    unsigned long long remaining = seconds * 1000ULL;
    const uint32_t start = sys.tickCount();
    for (;;) {
        int slice = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        int n = poll(&fd, 1, slice);
        if (n < 0 && errno != EINTR) {
            return kWaitError;
        }
        if (n > 0) {
            if (fd.revents & POLLNVAL) {
                setLastError(EBADF);
                return kWaitError;
            }
            // Errors and hang-ups count as ready, as select reports them:
            // the transfer that follows sees the error.
            return (fd.revents & (wanted | POLLERR | POLLHUP)) ? kWaitReady
                                                               : kWaitNotInSet;
        }
        unsigned long long elapsed = uint32_t(sys.tickCount() - start);
        if (elapsed >= seconds * 1000ULL) {
            return kWaitTimeout;
        }
        remaining = seconds * 1000ULL - elapsed;
    }
}

// A transfer that would block reports it instead, so that no single call
// outlasts the caller's deadline: a blocking send of a large buffer to a
// peer that stops reading would otherwise wait for as long as the peer
// keeps the connection open.
long movedOrWouldBlock(ssize_t n) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return kWouldBlock;
    }
    return static_cast<long>(n);
}

long socketSend(Socket s, const void *data, size_t length) {
    // MSG_NOSIGNAL: a peer that has gone away must yield an error, not a
    // SIGPIPE that ends the caller's process.
    ssize_t n;
    do {
        n = ::send(object(s)->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return movedOrWouldBlock(n);
}

// A receive returns what has arrived, taking in what arrives while it
// copies, and never waits for more: a receive tried before its readiness
// wait finds out at once that nothing is there.
long socketRecv(Socket s, void *buffer, size_t length) {
    ssize_t n;
    do {
        n = ::recv(object(s)->fd, buffer, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return movedOrWouldBlock(n);
}

int socketLastError() { return errno; }

int hostName(char *buffer, size_t length) {
    if (gethostname(buffer, length) != 0) {
        return -1;
    }
    buffer[length - 1] = '\0';
    return 0;
}

int netStartup(TAV::MTL::TavMsWsaData *) {
    startups().fetchAdd(1);
    return 0;
}

// Mirrors WSACleanup: an end without a matching start fails.
int netCleanup() {
    int count = startups().load();
    while (count > 0 && !startups().compareExchange(count, count - 1)) {
    }
    return count > 0 ? 0 : -1;
}

} // namespace backend
} // namespace platform
} // namespace tavms
