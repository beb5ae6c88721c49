// The few operating-system services the tools need that the C++ standard
// library does not give the same way on every system: replacing a file,
// terminal queries, interrupt handling and local time. CMake compiles the
// backend of the platform being built, and interrupt_state.cpp, the state
// of the interrupt calls that both backends' handlers read.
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

// Creates `path` as a new, empty regular file open for writing in binary;
// nothing that already holds the name (a file, a link, a directory) is
// touched, and errno EEXIST says so. When `replacing` names a regular
// file, the new one gets its owner and group where this user may give
// them, and its permissions, so that a rename over it keeps them; until
// then the new file is private, never readable by more users than the
// file it replaces. Null with errno set on failure.
FILE *createReplacement(const std::string &path, const std::string &replacing);

// The bytes left to read in `file` (from where it stands to its end) when
// it is a regular file; false for a pipe, a terminal or a device, whose
// length is not known before they end.
bool bytesLeftInFile(FILE *file, unsigned long long &left);

// A new file for scratch data, open for reading and writing in binary, in
// the system's folder for temporary files; it is gone once closed (or the
// program ends). Null with errno set on failure.
FILE *scratchFile();

// Whether stderr is a terminal, and its width in columns now (0 when
// unknown).
bool stderrIsTerminal();
int stderrColumns();
// How wide a line of stderr's console is, which is how far spaces that
// overwrite an earlier line may reach without wrapping: the terminal's
// width, but under Wine the width its console started with, which it
// keeps whatever the terminal does since.
int stderrLineColumns();

// Whether the terminal on stderr acts on escape sequences rather than
// showing them; never on Windows, where a console may say it does and
// still show them.
bool stderrTakesEscapes();
// Writes `text` to stderr whole, in one system call unless the system
// takes only part of it, so that a terminal or a console draws it at once
// rather than a character at a time. False when stderr refuses it (closed,
// a full disk, a reader gone), with errno set.
bool writeStderr(const std::string &text);

// Gives each of the standard streams that the caller left closed a
// placeholder, so that no file the program or its libraries open later
// takes descriptor 0, 1 or 2 and receives what was meant for a stream.
// The placeholder is the null device opened for reading: stdin reads as
// empty, and a write to stdout or stderr fails as the write to a closed
// stream does. Nothing to do on Windows, where streams are handles.
void openClosedStandardStreams();

// Switches stdin or stdout to binary, so that image bytes pass unchanged
// (Windows would turn LF into CR LF); nothing to do elsewhere.
void setBinary(FILE *stream);

// SIGINT and SIGTERM (console control events on Windows) set a flag that
// long-running work polls between steps instead of ending the process.
// While no work is armed, an interrupt ends the process at once with
// status 130; so does a second interrupt while armed. Either way the file
// last named by removeOnInterrupt() or armInterrupts() (when set) is
// removed first.
void installInterruptHandler();
void removeOnInterrupt(const char *path);
// Text written to stderr when an interrupt ends the process at once: what
// clears a progress line still drawn, so the shell's prompt starts clean.
// Null or empty for none.
void eraseOnInterrupt(const char *text);
void armInterrupts(const char *cleanupPath);
void disarmInterrupts();
bool interrupted();

// The local time of `seconds`.
struct tm localTime(time_t seconds);

} // namespace tavtools

#endif
