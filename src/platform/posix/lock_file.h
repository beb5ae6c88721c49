// The lock of one request semaphore's name: a directory NAME.lock.d in the
// user's lock folder (lock_folder.h), on which a process holds an
// exclusive flock for as long as it holds the semaphore.
//
// The kernel keeps who holds it and drops the lock when its process dies,
// and nothing written anywhere can tell it otherwise: nothing is read from
// the lock, so no content, size or damage of what is at the path can make
// a request spin, hang or crash; at worst the take fails and the next one
// opens the lock anew. It is a directory because cleaners of old files,
// and rm without -r, leave directories alone, and it is never removed: a
// process on its way out cannot know that no other process holds it. A
// regular file found at the path is locked in the same way. Older versions
// kept a mapped lock file NAME.lock, which they removed at their last
// close and cannot open as a directory; the new name leaves them working
// beside this one (though the two do not exclude each other).
//
// The lock belongs to the open file description, so to the process: one
// thread may take it and another release it, as with a Windows semaphore,
// and a thread that ends while its process holds it leaves it held.
//
// After taking the lock, a process checks that the path still names what
// it locked. A lock removed or replaced by someone else after this process
// opened it is let go, and the one now at the path is taken instead.
// Waiters take turns in the line of lock_line.h, the folder
// NAME.lock.d/queue.
#ifndef TAVMS_PLATFORM_POSIX_LOCK_FILE_H
#define TAVMS_PLATFORM_POSIX_LOCK_FILE_H

#include <sys/types.h>

#include "platform/posix/lock_line.h"

namespace tavms {
namespace platform {
namespace backend {

struct LockFile {
    char path[256];
    int lockFd;    // -1 until opened, and again once it failed or in a child
    int queueFd;   // the line; -1 when the lock has none: then no turns
    dev_t device;  // what lockFd locks
    ino_t inode;
    Turns turns;
};

// Opens the lock at `lock.path`, made as a directory when nothing is
// there; false when it cannot be opened or is neither a directory nor a
// regular file.
bool openLockFile(LockFile &lock);

// Closes what is open of the lock, which lets its flock go; the path
// stays. A forked child closes its copies this way: closing a copy leaves
// the parent's lock alone (only an unlock would drop it).
void closeLockFile(LockFile &lock);

// Takes the lock now at the path, opening it when it is not open and
// following it when someone removed or replaced what was open. The caller
// keeps every other thread of its process away from `lock` meanwhile.
// 0 = taken, -1 = failed (and closed).
int takeLockFile(LockFile &lock);

// Lets the lock go.
void releaseLockFile(LockFile &lock);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
