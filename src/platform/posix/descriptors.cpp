// Descriptors kept off the standard streams (descriptors.h).
#include "platform/posix/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tavms {
namespace platform {
namespace backend {
namespace {

constexpr int kFirstFree = 3;

// Points the standard descriptor `fd` at /dev/null, which a host that
// closed its stream then writes into harmlessly. The placeholder is not
// close-on-exec: a program the host starts finds its streams open.
void occupyWithNull(int fd) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        close(fd);  // better a free standard number than the library's file on it
        return;
    }
    dup2(null, fd);
    // A null that landed on another free standard number stays there too.
    if (null >= kFirstFree) {
        close(null);
    }
}

} // namespace

int keepAboveStandardStreams(int fd) {
    if (fd < 0 || fd >= kFirstFree) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
    const int saved = errno;
    occupyWithNull(fd);
    errno = saved;
    return moved;
}

} // namespace backend
} // namespace platform
} // namespace tavms
