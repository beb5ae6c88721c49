// Where the request semaphore's lock lives on POSIX: a folder of the
// user's own that no other user can create first or write to.
#ifndef TAVMS_PLATFORM_POSIX_LOCK_FOLDER_H
#define TAVMS_PLATFORM_POSIX_LOCK_FOLDER_H

namespace tavms {
namespace platform {
namespace backend {

// The path of the lock of semaphore `name` in the user's lock folder,
// which is made when missing; false when no folder is safe to use.
bool lockPath(const char *name, char (&path)[256]);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
