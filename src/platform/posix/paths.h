// Paths and bounds of the POSIX backend that tests change.
#ifndef TAVMS_PLATFORM_POSIX_PATHS_H
#define TAVMS_PLATFORM_POSIX_PATHS_H

namespace tavms {
namespace platform {

// The system logger's socket; tests give their process one of its own.
extern const char *logSocketPath;

// How long the records of one request may wait, in all, for a logger that
// is behind, in milliseconds.
extern unsigned int logWaitMs;

// The file where the processes of the user leave word that the logger has
// stalled; null: a file in the user's lock folder. Tests give the
// processes of one test a file of their own.
extern const char *logStallHintPath;

// Where the system keeps the users' runtime directories (one per uid), and
// where the request semaphore's lock folder goes as a last resort; tests
// plant folders under roots of their own.
extern const char *runtimeDirectoryRoot;
extern const char *lockFallbackRoot;

} // namespace platform
} // namespace tavms

#endif
