// Paths and bounds of the POSIX backend that tests change.
#ifndef TAVMS_PLATFORM_POSIX_PATHS_H
#define TAVMS_PLATFORM_POSIX_PATHS_H

namespace tavms {
namespace platform {

// The system logger's socket; tests give their process one of its own.
extern const char *logSocketPath;

// How long a record may wait for a logger that is behind, in milliseconds.
extern unsigned int logWaitMs;

// Where the system keeps the users' runtime directories (one per uid), and
// where the request semaphore's lock folder goes as a last resort; tests
// plant folders under roots of their own.
extern const char *runtimeDirectoryRoot;
extern const char *lockFallbackRoot;

} // namespace platform
} // namespace tavms

#endif
