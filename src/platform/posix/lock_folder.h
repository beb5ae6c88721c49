// The folder of the user's own where the POSIX backend keeps what the
// processes of one user share: the request lock's files and the word that
// the system logger has stalled.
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

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
