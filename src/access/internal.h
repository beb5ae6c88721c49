// What the library's own code shares: reporting, recording codes, and the
// call frame every exported request runs in.
#ifndef TAVMS_ACCESS_INTERNAL_H
#define TAVMS_ACCESS_INTERNAL_H

#include "TavMsAccess.h"
#include "access/codes.h"
#include "platform/platform.h"

namespace tavms {

constexpr unsigned short kError = 1;
constexpr unsigned short kInformation = 4;

// Formats a report line and writes it as one event record (or, for a trace,
// to the trace output when tracing is on).
void report(unsigned short type, bool traceOnly, const TAV::ErrCode *code,
            const char *message, int line, const char *function);

// The message text, formatted into a buffer of 1024 bytes with a limit of
// 1023; false when it does not fit.
bool formatMessage(char (&buffer)[1024], const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void errorReport(const char *function, int line, const TAV::ErrCode *code,
                 const char *format, ...) __attribute__((format(printf, 4, 5)));
void infoReport(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void trace(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

unsigned long long filter(unsigned long long prev, unsigned long long set,
                          bool force);
void filterArray(const unsigned long long *src, TAV::ErrCode *dst, int count);

// Records code `value` in `err` unless a failure of this library is held.
inline void setCode(TAV::ErrCode &err, unsigned long long value) {
    err.code = filter(err.code, value, false);
}

// Little-endian reads and writes of wire fields, the same on every build.
inline unsigned int readLE32(const unsigned char *p) {
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 |
           unsigned(p[3]) << 24;
}
inline unsigned long long readLE64(const unsigned char *p) {
    return readLE32(p) | (unsigned long long)readLE32(p + 4) << 32;
}
inline void writeLE32(unsigned char *p, unsigned int v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
inline void writeLE64(unsigned char *p, unsigned long long v) {
    writeLE32(p, (unsigned int)v);
    writeLE32(p + 4, (unsigned int)(v >> 32));
}

// Converts the two 64-bit server codes at `bytes` into a per-side array.
inline void convertSideCodes(const unsigned char *bytes, TAV::ErrCode *dst) {
    unsigned long long codes[2] = {readLE64(bytes), readLE64(bytes + 8)};
    filterArray(codes, dst, 2);
}

// The frame messages of one request for its four frame checks.
struct FrameText {
    const char *noSemaphore;
    const char *waitFailed;
    const char *releaseFailed;
    const char *serverError;
};
constexpr FrameText kPlainFrame = {"", "", "", ""};

} // namespace tavms

// Traces cost one test of a flag while tracing is off: the message is
// formatted only when it will be written.
#define TAVMS_TRACE(function, ...)                                             \
    do {                                                                       \
        if (::tavms::platform::traceEnabled)                                   \
            ::tavms::trace(function, __LINE__, __VA_ARGS__);                   \
    } while (0)
#define TAVMS_ERROR(function, err, ...)                                        \
    ::tavms::errorReport(function, __LINE__, &(err), __VA_ARGS__)
#define TAVMS_ERROR_NOCODE(function, ...)                                      \
    ::tavms::errorReport(function, __LINE__, &::tavms::kNoCode, __VA_ARGS__)
#define TAVMS_INFO(function, ...)                                              \
    ::tavms::infoReport(function, __LINE__, __VA_ARGS__)

namespace TAV {
namespace MTL {

// The call frame of the exported requests, and other helpers that need the
// object's private members.
struct TavMsInternal {
    // Sets `err` to success, checks for the semaphore and takes it.
    // 0 when the semaphore is held; -1 after its report otherwise.
    static int enter(TavMsAccess &self, TAV::ErrCode &err,
                     const char *function, const tavms::FrameText &text,
                     int line);
    // Reports `message` under `function`, releases the semaphore without
    // looking at the result and returns -1.
    static int fail(TavMsAccess &self, TAV::ErrCode &err, const char *function,
                    int line, const char *message);
    // Releases the semaphore and turns a failure code held into -1.
    static int finish(TavMsAccess &self, TAV::ErrCode &err,
                      const char *function, const tavms::FrameText &text,
                      int line);
    // Reports a failed null-pointer check (after its trace line) and fails.
    static int failNull(TavMsAccess &self, TAV::ErrCode &err,
                        const char *function, int line, int paramNum);
    // The start and cancel requests shared by the three transfer kinds.
    static int startTransfer(TavMsAccess &self, const char *function,
                             const tavms::FrameText &text,
                             unsigned char commandType, _GUID &transferID,
                             int &connectStatus, TAV::ErrCode &err);
    static int cancelTransfer(TavMsAccess &self, const char *function,
                              const tavms::FrameText &text,
                              unsigned char commandType, int responseSize,
                              bool requireLastFlag, const _GUID &transferID,
                              int &connectStatus, TAV::ErrCode &err);
    static int receiveChunk(TavMsAccess &self, const char *function,
                            unsigned long long size, const char *tooLarge,
                            const char *noMemory, void **chunk,
                            TAV::ErrCode &err);
    // Closes the connection of a connected object (disconnect's close).
    static void closeConnection(TavMsAccess &self, TAV::ErrCode &err);
    // A request whose response body is one record of `size` bytes.
    static int getRecord(TavMsAccess &self, const char *function,
                         unsigned char commandType, void *record, int size,
                         int &connectStatus, TAV::ErrCode &err);
};

} // namespace MTL
} // namespace TAV

#endif
