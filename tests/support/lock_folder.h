// A lock folder of the test process's own for the request semaphore, so
// that the locks its tests take leave nothing behind in the user's folder
// and never meet another run's.
#ifndef TAVMS_TESTS_LOCK_FOLDER_H
#define TAVMS_TESTS_LOCK_FOLDER_H

namespace tavtest {

// Points this process (and the programs it starts) at a new lock folder,
// removed with everything in it when the process exits. Nothing to do
// where the system itself names the semaphore.
void usePrivateLockFolder();

} // namespace tavtest

#endif
