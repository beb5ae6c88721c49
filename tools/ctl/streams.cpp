#include "streams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "report.h"
#include "tool_platform.h"

namespace tavctl {

namespace {
// errno is 0 after a failure the C library noticed earlier (ferror) and
// did not report again.
int reason() { return errno ? errno : EIO; }
} // namespace

void writeOut(const std::string &text) {
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0 ||
        ferror(stdout)) {
        throw StreamFailed{Stream::kStdout, reason()};
    }
}

void writeErr(const std::string &text) {
    if (!tavtools::writeStderr(text)) {
        throw StreamFailed{Stream::kStderr, reason()};
    }
}

void flushOut() {
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        throw StreamFailed{Stream::kStdout, reason()};
    }
}

int reportStreamFailure(const StreamFailed &failure) {
    bool out = failure.stream == Stream::kStdout;
    std::string message = std::string("tavmsctl: ") + (out ? "stdout" : "stderr") +
                          ": write error: " + strerror(failure.error) + "\n";
    if (out) {
        tavtools::writeStderr(message);
    } else {
        // Whatever stdout still holds from before goes out first, whole.
        clearerr(stdout);
        fputs(message.c_str(), stdout);
        fflush(stdout);
    }
    return kExitFile;
}

} // namespace tavctl
