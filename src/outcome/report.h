// The reporter: every failure becomes one line in the system log, and traces
// go to the trace output while tracing is on.
#ifndef TAVMS_OUTCOME_REPORT_H
#define TAVMS_OUTCOME_REPORT_H

#include "TavMsAccess.h"
#include "outcome/codes.h"
#include "platform/platform.h"

namespace tavms {

constexpr unsigned short kError = 1;
constexpr unsigned short kInformation = 4;

// A report line's buffer, and the size every format into it is given: one
// byte short of the buffer, so a line that fills it is taken as too long.
constexpr int kLineSize = 1024;
constexpr int kLineLimit = kLineSize - 1;

// Every record goes out under the same category and event id.
constexpr unsigned short kEventCategory = 0;
constexpr unsigned long kEventId = 2;

// The value printed where a report concerns no code.
extern const TAV::ErrCode kNoCode;

// The source-file name that every report line and trace carries.
constexpr const char kFileName[] = "libTavMtlComm";

// Formats a report line and writes it as one event record (or, for a trace,
// to the trace output when tracing is on).
void report(unsigned short type, bool traceOnly, const TAV::ErrCode *code,
            const char *message, int line, const char *function);

void errorReport(const char *function, int line, const TAV::ErrCode *code,
                 const char *format, ...) __attribute__((format(printf, 4, 5)));
void infoReport(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void trace(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The code fail() is given where the failed step has recorded its own.
constexpr unsigned long long kKeepCode = 0;

// The one way a request or one of its steps fails: records `code` in `err`
// unless it is kKeepCode (the first failure of this library held wins, as
// setCode does), writes the error report of `function` with the message
// (empty without a format) and returns -1.
int fail(const char *function, int line, TAV::ErrCode &err,
         unsigned long long code);
int fail(const char *function, int line, TAV::ErrCode &err,
         unsigned long long code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace tavms

// The name a report gives for a member of the class.
#define TAVMS_FUNCTION(member) "TAV::MTL::TavMsAccess::" #member

// Traces cost one test of a flag while tracing is off: the message is
// formatted only when it will be written.
#define TAVMS_TRACE(function, ...)                                             \
    do {                                                                       \
        if (::tavms::platform::traceEnabled)                                   \
            ::tavms::trace(function, __LINE__, __VA_ARGS__);                   \
    } while (0)
#define TAVMS_ERROR(function, err, ...)                                        \
    ::tavms::errorReport(function, __LINE__, &(err), __VA_ARGS__)
// An error report whose message field is empty.
#define TAVMS_ERROR_EMPTY(function, err)                                       \
    ::tavms::errorReport(function, __LINE__, &(err), "%s", "")
#define TAVMS_ERROR_NOCODE(function, ...)                                      \
    ::tavms::errorReport(function, __LINE__, &::tavms::kNoCode, __VA_ARGS__)
#define TAVMS_INFO(function, ...)                                              \
    ::tavms::infoReport(function, __LINE__, __VA_ARGS__)

#endif
