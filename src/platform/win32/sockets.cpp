// Sockets on Windows: Winsock 2.
//
// A socket handle is a pointer to a held object, so that a thread that still
// uses a socket another thread has closed never sees the handle reused.
// Connect waits on the socket's connect event and on a cancel event that a
// close from another thread sets, so that the close interrupts it even when
// it comes before the connect has begun.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>


#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

struct SocketObject {
    SOCKET handle;
    volatile LONG holds;
    CRITICAL_SECTION lock;
    bool closed;
    HANDLE cancel;  // set by a close while a connect is in progress
};

SocketObject *object(Socket s) { return reinterpret_cast<SocketObject *>(s); }

void releaseObject(SocketObject *o) {
    if (InterlockedDecrement(&o->holds) != 0) {
        return;
    }
    closesocket(o->handle);
    CloseHandle(o->cancel);
    DeleteCriticalSection(&o->lock);
    free(o);
}

bool isClosed(SocketObject *o) {
    EnterCriticalSection(&o->lock);
    bool closed = o->closed;
    LeaveCriticalSection(&o->lock);
    return closed;
}

// Waits for FD_CONNECT or the cancel event, at most connectTimeoutMs; 0
// when connected.
int awaitConnect(SocketObject *o, WSAEVENT connected) {
    HANDLE events[2] = {connected, o->cancel};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, connectTimeoutMs);
    if (which != WAIT_OBJECT_0) {
        WSASetLastError(which == WAIT_OBJECT_0 + 1 ? WSAECONNABORTED
                        : which == WAIT_TIMEOUT    ? WSAETIMEDOUT
                                                   : WSAEINVAL);
        return -1;
    }
    WSANETWORKEVENTS happened;
    if (WSAEnumNetworkEvents(o->handle, connected, &happened) != 0) {
        return -1;
    }
    int error = happened.iErrorCode[FD_CONNECT_BIT];
    if ((happened.lNetworkEvents & FD_CONNECT) == 0 || error != 0) {
        WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
        return -1;
    }
    return 0;
}

// Whether the connection ended in a reset rather than an orderly close.
// Wine hands a reset that arrived before the receive to recv as an orderly
// close (0); the error still shows in a poll. Windows itself and POSIX report
// it from the receive, and callers tell the two ends apart.
bool resetPending(SOCKET s) {
    WSAPOLLFD fd = {s, POLLRDNORM, 0};
    return WSAPoll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

// Ends the event selection and leaves the socket non-blocking, as every
// transfer on it expects: a send or receive that would block returns at
// once, so that no single call outlasts the caller's deadline.
bool endEventSelect(SOCKET s) {
    u_long nonBlocking = 1;
    return WSAEventSelect(s, nullptr, 0) == 0 &&
           ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

long movedOrWouldBlock(int n) {
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        return kWouldBlock;
    }
    return n;
}

} // namespace

} // namespace backend

const char *const connectResourceCall = "WSACreateEvent()";

namespace backend {

Socket socketOpen() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    SocketObject *o = static_cast<SocketObject *>(malloc(sizeof(SocketObject)));
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (o == nullptr || cancel == nullptr) {
        if (cancel != nullptr) {
            CloseHandle(cancel);
        }
        free(o);
        closesocket(s);
        WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return kInvalidSocket;
    }
    o->handle = s;
    o->holds = 1;
    InitializeCriticalSection(&o->lock);
    o->closed = false;
    o->cancel = cancel;
    return reinterpret_cast<Socket>(o);
}

int socketConnect(Socket s, const sockaddr_in *address) {
    SocketObject *o = object(s);
    if (isClosed(o)) {
        WSASetLastError(WSAECONNABORTED);
        return -1;
    }
    WSAEVENT connected = WSACreateEvent();
    if (connected == WSA_INVALID_EVENT) {
        return kConnectNoResource;
    }
    int result = -1;
    if (WSAEventSelect(o->handle, connected, FD_CONNECT) == 0) {
        int rc = ::connect(o->handle, reinterpret_cast<const sockaddr *>(address),
                           sizeof *address);
        if (rc == 0) {
            result = 0;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            result = awaitConnect(o, connected);
        }
    }
    int savedError = WSAGetLastError();
    if (!endEventSelect(o->handle) && result == 0) {
        result = -1;
        savedError = WSAGetLastError();
    }
    WSACloseEvent(connected);
    WSASetLastError(savedError);
    return result;
}

int socketClose(Socket s) {
    SocketObject *o = object(s);
    EnterCriticalSection(&o->lock);
    bool wasClosed = o->closed;
    o->closed = true;
    SetEvent(o->cancel);
    LeaveCriticalSection(&o->lock);
    if (wasClosed) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    // Stops transfers another holder may still be blocked in.
    shutdown(o->handle, SD_BOTH);
    releaseObject(o);
    return 0;
}

Socket socketRetain(Socket s) {
    InterlockedIncrement(&object(s)->holds);
    return s;
}

void socketRelease(Socket s) { releaseObject(object(s)); }

int socketSetNoDelay(Socket s) {
    int one = 1;
    return setsockopt(object(s)->handle, IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char *>(&one), sizeof one) == 0
               ? 0
               : -1;
}

int socketWait(Socket s, bool forWrite, unsigned int seconds) {
    SOCKET handle = object(s)->handle;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(handle, &set);
    // timeval holds a 32-bit long; longer limits are cut to its largest.
    timeval limit;
    limit.tv_sec = seconds > LONG_MAX ? LONG_MAX : long(seconds);
    limit.tv_usec = 0;
    int n = select(int(handle + 1), forWrite ? nullptr : &set,
                   forWrite ? &set : nullptr, nullptr, &limit);
    if (n == SOCKET_ERROR) {
        return kWaitError;
    }
    if (n == 0) {
        return kWaitTimeout;
    }
    return FD_ISSET(handle, &set) ? kWaitReady : kWaitNotInSet;
}

long socketSend(Socket s, const void *data, size_t length) {
    int chunk = length > INT_MAX ? INT_MAX : int(length);
    return movedOrWouldBlock(
        ::send(object(s)->handle, static_cast<const char *>(data), chunk, 0));
}

long socketRecv(Socket s, void *buffer, size_t length) {
    SOCKET handle = object(s)->handle;
    int chunk = length > INT_MAX ? INT_MAX : int(length);
    int n = ::recv(handle, static_cast<char *>(buffer), chunk, 0);
    if (n == 0 && resetPending(handle)) {
        WSASetLastError(WSAECONNRESET);
        return -1;
    }
    return movedOrWouldBlock(n);
}

int socketLastError() { return WSAGetLastError(); }

int hostName(char *buffer, size_t length) {
    if (gethostname(buffer, int(length)) != 0) {
        return -1;
    }
    buffer[length - 1] = '\0';
    return 0;
}

int netStartup(TAV::MTL::TavMsWsaData *wsaData) {
    return WSAStartup(0x0002, wsaData);
}

int netCleanup() { return WSACleanup(); }

} // namespace backend
} // namespace platform
} // namespace tavms
