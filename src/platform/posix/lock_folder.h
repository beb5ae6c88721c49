// The folder of the user's own where the POSIX backend keeps what the
// processes of one user share: the request semaphore's locks and the word
// that the system logger has stalled. No other user can create it first or
// write to it.
#ifndef TAVMS_PLATFORM_POSIX_LOCK_FOLDER_H
#define TAVMS_PLATFORM_POSIX_LOCK_FOLDER_H

#include <stddef.h>

namespace tavms {
namespace platform {
namespace backend {

// The folder's path into `path` (made when missing), the first of: the
// runtime directory the environment names, the system's runtime directory
// of the user, the user's state folder, a checked folder in /tmp. False
// when none is safe to use.
bool lockDirectory(char *path, size_t size);

// The path of the lock of semaphore `name` in the user's lock folder,
// which is made when missing; false when no folder is safe to use.
bool lockPath(const char *name, char (&path)[256]);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
