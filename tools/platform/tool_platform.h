// The few operating-system services the tools need that the C++ standard
// library does not give the same way on every system: replacing a file,
// terminal queries, interrupt handling and local time. CMake compiles the
// backend of the platform being built.
#ifndef TAVMS_TOOLS_PLATFORM_H
#define TAVMS_TOOLS_PLATFORM_H

#include <stdio.h>
#include <time.h>

#include <string>

namespace tavtools {

// Renames `from` to `to`, replacing `to` when it exists. False with the
// system's reason in `error`.
bool replaceFile(const std::string &from, const std::string &to, std::string &error);

// What a path names, symbolic links followed: nothing (a dangling link
// included), a regular file, a directory, or anything else (a device such
// as /dev/null or NUL, a FIFO, a socket).
enum class PathKind { kNothing, kRegularFile, kDirectory, kOther };
PathKind pathKind(const std::string &path);

// The path that `path` reaches through its chain of symbolic links (the
// last one's target, relative targets read from the link's folder), or
// `path` itself when it is no link. Writing "through" a link means
// writing this path.
std::string resolveLinks(const std::string &path);

// Creates `path` as a new, empty regular file open for writing in binary.
// A regular file already under the name (an earlier run's partial file)
// is removed first; anything else there (a directory, a device, a link)
// is left alone and refused with errno EEXIST, so nothing is written
// through it. Null with errno set on failure.
FILE *createNewFile(const std::string &path);

// Whether stderr is a terminal, and its width in columns (0 when unknown).
bool stderrIsTerminal();
int stderrColumns();

// Whether the terminal on stderr acts on escape sequences rather than
// showing them; never on Windows, where a console may say it does and
// still show them.
bool stderrTakesEscapes();
// Writes `text` to stderr whole, in one system call unless the system
// takes only part of it, so that a terminal or a console draws it at once
// rather than a character at a time.
void writeStderr(const std::string &text);

// SIGINT and SIGTERM (console control events on Windows) set a flag that
// long-running work polls between steps instead of ending the process.
// While no work is armed, an interrupt ends the process at once with
// status 130; so does a second interrupt while armed. Either way the file
// last named by removeOnInterrupt() or armInterrupts() (when set) is
// removed first.
void installInterruptHandler();
void removeOnInterrupt(const char *path);
void armInterrupts(const char *cleanupPath);
void disarmInterrupts();
bool interrupted();

// The local time of `seconds`.
struct tm localTime(time_t seconds);

} // namespace tavtools

#endif
