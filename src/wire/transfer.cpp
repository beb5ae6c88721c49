// Exact-length sends and receives with deadlines.
//
// A partial transfer waits for readiness for the full T seconds first,
// except its first piece, which is tried at once when it is likely to move:
// a send usually finds room for the whole buffer, and a response's body
// has usually arrived with its header, so either then costs one system
// call, as a blocking call would. Only a response header, which takes a
// round trip to come, is waited for first. The overall deadline is
// examined after each partial transfer that leaves bytes to move, so a
// transfer that keeps making progress fails after about twice T at most. The socket calls never block, so a large
// buffer goes out in pieces with the deadline examined between them.
//
// A send goes straight from the caller's buffer, which it only reads. A
// receive goes through a staging buffer of the transfer's size (on the
// stack when small, else on the heap) and copies it to the caller only once
// the whole length has arrived, so a failed receive leaves the caller's
// buffer alone. A receive into a buffer whose contents are undefined after
// a failure anyway (a download chunk) goes straight into it instead.
#include <string.h>

#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "outcome/report.h"
#include "platform/platform.h"
#include "wire/header.h"
#include "body_layouts.h"
#include "wire/transfer.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kSnd[] = TAVMS_FUNCTION(_TavMs_snd);
constexpr const char kRcv[] = TAVMS_FUNCTION(_TavMs_rcv);

struct Direction {
    bool sending;
    const char *function;
    const char *timeText;
};
constexpr Direction kSending = {true, kSnd, "SndProcessTime = %d[msec]\n"};
constexpr Direction kReceiving = {false, kRcv, "RcvProcessTime = %d[msec]\n"};

// The bytes of one transfer: `out` is read by a send, `in` written by a
// receive.
struct Buffer {
    const unsigned char *out;
    unsigned char *in;
};

long moveOnce(const Direction &d, TavMsSocket sock, const Buffer &buffer,
              int at, size_t length) {
    return d.sending ? tavms::platform::sys.socketSend(sock, buffer.out + at, length)
                     : tavms::platform::sys.socketRecv(sock, buffer.in + at, length);
}

// Receives up to this size are staged on the stack: every header, fixed
// response and record, the configuration the largest of them. Only larger
// ones (record lists staged whole) take a heap block.
constexpr int kStackStagingSize = 2048;
static_assert(tavms::configEnvelope::kSize <= kStackStagingSize,
              "the configuration response is staged on the stack");

// In 64 bits: T of more than 4294967 seconds must not wrap the limit.
bool pastDeadline(uint32_t elapsed, unsigned int seconds) {
    return uint64_t(elapsed) > uint64_t(seconds) * 1000U;
}

} // namespace

// The transfer shared by both directions.
static int transferAll(int connectStat, const Direction &d, TavMsSocket sock,
                       const Buffer &buffer, int size, unsigned int seconds,
                       bool tryAtOnce, TAV::ErrCode &err) {
    namespace p = tavms::platform;
    const uint32_t start = p::sys.tickCount();
    int moved = 0;
    uint32_t elapsed = 0;
    while (moved < size) {
        const int ready =
            tryAtOnce ? p::kWaitReady : p::sys.socketWait(sock, d.sending, seconds);
        tryAtOnce = false;
        if (ready == p::kWaitError) {
            return tavms::fail(d.function, __LINE__, err, tavms::kInternal,
                               "select(). WSAGLE=%d", p::sys.socketLastError());
        }
        if (ready == p::kWaitTimeout) {
            return tavms::fail(d.function, __LINE__, err, tavms::kTimeout,
                               "select() timeout. tv.tv_sec=%d, tv.tv_usec=%d",
                               int(seconds), 0);
        }
        if (ready != p::kWaitReady) {
            return tavms::fail(d.function, __LINE__, err, tavms::kTimeout);
        }
        long n = moveOnce(d, sock, buffer, moved, size_t(size - moved));
        if (n == p::kWouldBlock) {
            // The readiness did not last; wait again unless time is up.
            elapsed = p::sys.tickCount() - start;
            if (pastDeadline(elapsed, seconds)) {
                return tavms::fail(d.function, __LINE__, err, tavms::kTimeout);
            }
            continue;
        }
        TAVMS_TRACE(d.function, "rwSize=[%ld]\n", n);
        if (n < 0) {
            // While connecting, a failed socket call is told apart from one
            // on an established connection; the first code recorded wins.
            if (connectStat == tavms::kObjectDisconnected) {
                tavms::setCode(err, tavms::kSocketFailedConnecting);
            }
            return tavms::fail(d.function, __LINE__, err, tavms::kNotConnected);
        }
        if (n == 0) {
            return tavms::fail(d.function, __LINE__, err,
                              d.sending ? tavms::kTimeout : tavms::kNotConnected);
        }
        moved += int(n);
        elapsed = p::sys.tickCount() - start;
        if (moved < size && pastDeadline(elapsed, seconds)) {
            return tavms::fail(d.function, __LINE__, err, tavms::kTimeout);
        }
    }
    TAVMS_TRACE(d.function, d.timeText, int(elapsed));
    return 0;
}

// Picks T for the request type; false for a type that has none.
static bool deadline(const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                     const Direction &d, int reqType, unsigned int &seconds) {
    if (reqType == tavms::kNormalRequest) {
        seconds = d.sending ? tune.sendTimeout : tune.recvTimeout;
        return true;
    }
    if (reqType == tavms::kDividedRequest) {
        seconds = d.sending ? tune.dividedSendTimeout : tune.dividedRecvTimeout;
        return true;
    }
    return false;
}

// The checks both directions make before moving anything: a positive size
// and a request type with a deadline, T, which comes back in `seconds`.
// 0, or -1 after the report.
static int checkTransfer(const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                         const Direction &d, int size, int reqType,
                         unsigned int &seconds, TAV::ErrCode &err) {
    if (size <= 0 || !deadline(tune, d, reqType, seconds)) {
        return tavms::fail(d.function, __LINE__, err, tavms::kInternal);
    }
    return 0;
}

int TavMsAccess::_TavMs_snd(TavMsSocket sock, const void *data, int size,
                            TAV::ErrCode &err, int reqType) {
    unsigned int seconds = 0;
    if (checkTransfer(_tuneParam, kSending, size, reqType, seconds, err) != 0) {
        return -1;
    }
    const Buffer buffer = {static_cast<const unsigned char *>(data), nullptr};
    return transferAll(_connectStat, kSending, sock, buffer, size, seconds, true, err);
}

namespace {

// Where a staged receive puts its bytes: the stack block when the transfer
// fits it, else a heap block that the staging releases.
struct Staging {
    unsigned char local[kStackStagingSize];
    unsigned char *heap = nullptr;

    unsigned char *take(int size) {
        if (size <= kStackStagingSize) {
            return local;
        }
        heap = static_cast<unsigned char *>(tavms::platform::sys.memAlloc(size_t(size)));
        return heap;
    }
    ~Staging() {
        if (heap != nullptr) {
            tavms::platform::sys.memFree(heap);
        }
    }
};

} // namespace

// A receive staged so that a failure leaves the caller's buffer alone.
static int receiveStaged(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                         TavMsSocket sock, void *buffer, int size, int reqType,
                         bool tryAtOnce, TAV::ErrCode &err) {
    unsigned int seconds = 0;
    if (checkTransfer(tune, kReceiving, size, reqType, seconds, err) != 0) {
        return -1;
    }
    Staging staging;
    unsigned char *into = staging.take(size);
    if (into == nullptr) {
        return tavms::fail(kRcv, __LINE__, err, tavms::kInternal);
    }
    const Buffer buffers = {nullptr, into};
    int rc = transferAll(connectStat, kReceiving, sock, buffers, size, seconds,
                         tryAtOnce, err);
    if (rc == 0) {
        memcpy(buffer, into, size_t(size));
    }
    return rc;
}

// Every receive but a response header follows bytes already on their way.
int TavMsAccess::_TavMs_rcv(TavMsSocket sock, void *buffer, int size,
                            TAV::ErrCode &err, int reqType) {
    return receiveStaged(_connectStat, _tuneParam, sock, buffer, size, reqType,
                         true, err);
}

} // namespace MTL
} // namespace TAV

namespace tavms {

int receiveInPlace(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                   TAV::MTL::TavMsSocket sock, void *buffer, int size,
                   int reqType, TAV::ErrCode &err) {
    namespace m = TAV::MTL;
    unsigned int seconds = 0;
    if (m::checkTransfer(tune, m::kReceiving, size, reqType, seconds, err) != 0) {
        return -1;
    }
    const m::Buffer into = {nullptr, static_cast<unsigned char *>(buffer)};
    return m::transferAll(connectStat, m::kReceiving, sock, into, size, seconds,
                          true, err);
}

int receiveHeader(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                  TAV::MTL::TavMsSocket sock, unsigned char *header, int size,
                  int reqType, TAV::ErrCode &err) {
    return TAV::MTL::receiveStaged(connectStat, tune, sock, header, size, reqType,
                                   false, err);
}

} // namespace tavms
