// The reporter: one text line per report, written as one event record.
#include <stdarg.h>
#include <stdio.h>

#include "outcome/report.h"

namespace tavms {

const TAV::ErrCode kNoCode = {0};

namespace {

bool formatV(char (&buffer)[kLineSize], const char *format, va_list args) {
    int n = vsnprintf(buffer, kLineLimit, format, args);
    return n >= 0 && n < kLineLimit;
}

void timeStamp(char (&stamp)[kLineSize]) {
    platform::LocalTime t = platform::sys.localTime();
    snprintf(stamp, kLineLimit, "%04d/%02d/%02d %02d:%02d:%02d %03d, ",
             t.year, t.month, t.day, t.hour, t.minute, t.second,
             t.millisecond);
}

} // namespace

void report(unsigned short type, bool traceOnly, const TAV::ErrCode *code,
            const char *message, int line, const char *function) {
    if (traceOnly && !platform::traceEnabled) {
        return;
    }
    char stamp[kLineSize];
    timeStamp(stamp);
    char text[kLineSize];
    int n = snprintf(text, kLineLimit,
                     "%s, FUNC=%s, LINE=%d, ErrorCode=0x%016llx, %s, FILE=%s\r\n",
                     stamp, function, line, code != nullptr ? code->code : 0ULL,
                     message, kFileName);
    if (n < 0 || n >= kLineLimit) {
        return;
    }
    if (traceOnly) {
        platform::sys.traceOutput(text);
        return;
    }
    platform::sys.eventReport(type, kEventCategory, kEventId, text);
}

namespace {

// Formats the message and writes its event record; a message too long for
// the line is dropped.
void reportFormatted(unsigned short type, const TAV::ErrCode *code,
                     const char *function, int line, const char *format,
                     va_list args) {
    char message[kLineSize];
    if (formatV(message, format, args)) {
        report(type, false, code, message, line, function);
    }
}

} // namespace

void errorReport(const char *function, int line, const TAV::ErrCode *code,
                 const char *format, ...) {
    va_list args;
    va_start(args, format);
    reportFormatted(kError, code, function, line, format, args);
    va_end(args);
}

void infoReport(const char *function, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    reportFormatted(kInformation, &kNoCode, function, line, format, args);
    va_end(args);
}

int fail(const char *function, int line, TAV::ErrCode &err,
         unsigned long long code) {
    return fail(function, line, err, code, "%s", "");
}

int fail(const char *function, int line, TAV::ErrCode &err,
         unsigned long long code, const char *format, ...) {
    if (code != kKeepCode) {
        setCode(err, code);
    }
    va_list args;
    va_start(args, format);
    reportFormatted(kError, &err, function, line, format, args);
    va_end(args);
    return -1;
}

void trace(const char *function, int line, const char *format, ...) {
    char message[kLineSize];
    int prefix = snprintf(message, kLineLimit, "%s %d ", kFileName, line);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message + prefix, size_t(kLineLimit - prefix), format,
                      args);
    va_end(args);
    if (n >= 0 && prefix + n < kLineLimit) {
        report(kInformation, true, &kNoCode, message, line, function);
    }
}

} // namespace tavms

namespace TAV {
namespace MTL {

void TavMsAccess::_TavMs_report(unsigned short type, bool traceOnly,
                                const TAV::ErrCode *code, const char *message,
                                int line, const char *function) {
    tavms::report(type, traceOnly, code, message, line, function);
}

} // namespace MTL
} // namespace TAV
