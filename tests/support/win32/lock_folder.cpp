// Windows names the request semaphore in the kernel: no folder to give.
#include "lock_folder.h"

namespace tavtest {

void usePrivateLockFolder() {}

} // namespace tavtest
