// Descriptors the POSIX backend opens.
//
// A host that closed its standard streams gets the lowest free numbers
// back from the kernel, so the library's next open would be descriptor 0,
// 1 or 2: the host's own output (or a child's) would then go into the
// library's lock or its server connection. Every descriptor the backend
// opens goes through keepAboveStandardStreams, as SQLite's robust_open
// does: it moves the descriptor above 2 and keeps the freed standard
// number occupied on /dev/null, so the next open cannot land there either.
#ifndef TAVMS_PLATFORM_POSIX_DESCRIPTORS_H
#define TAVMS_PLATFORM_POSIX_DESCRIPTORS_H

namespace tavms {
namespace platform {
namespace backend {

// `fd` itself when it is above 2 or negative; otherwise a close-on-exec
// copy above 2, with `fd` left open on /dev/null. -1 (with errno set, and
// `fd` closed) when no copy can be had.
int keepAboveStandardStreams(int fd);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
