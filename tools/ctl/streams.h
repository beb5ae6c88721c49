// tavmsctl's writes to its standard streams. Every one is checked: output
// that silently went nowhere (a full disk, a closed stream, a reader that
// left) would read as success to whoever runs the tool, so a failed write
// ends the command, as it ends the commands of coreutils.
#ifndef TAVMSCTL_STREAMS_H
#define TAVMSCTL_STREAMS_H

#include <string>

namespace tavctl {

// The name that stands for stdin as --in, for stdout as --out.
inline const std::string kStandardStream = "-";

enum class Stream { kStdout, kStderr };

// Thrown by a write to a standard stream that failed; the work in flight
// unwinds (partial files go, the connection ends) up to main().
struct StreamFailed {
    Stream stream;
    int error;  // errno
};

// Writes `text` to stdout and flushes it.
void writeOut(const std::string &text);
// Writes `text` to stderr.
void writeErr(const std::string &text);
// Whatever is still buffered for stdout (the parser's help, say) is
// flushed and checked.
void flushOut();

// Reports `failure` on the other stream, if it still takes anything, and
// returns the exit status of a stream that could not be written.
int reportStreamFailure(const StreamFailed &failure);

} // namespace tavctl

#endif
