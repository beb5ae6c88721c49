// Paths of the POSIX backend that tests point elsewhere.
#ifndef TAVMS_PLATFORM_POSIX_PATHS_H
#define TAVMS_PLATFORM_POSIX_PATHS_H

namespace tavms {
namespace platform {

// The system logger's socket; tests give their process one of its own.
extern const char *logSocketPath;

// Where the request semaphore's lock folder goes when the user has no
// private runtime directory; tests plant folders under a root of their own.
extern const char *lockFallbackRoot;

} // namespace platform
} // namespace tavms

#endif
