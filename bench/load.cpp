/*
 * Keeps CPUs busy with forked children that loop until they are killed, and holds their pids so
 * that stop() can end and reap them.
 */
#include "load.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavbench {

namespace {

// Burns the CPU until killed; only async-signal-safe work after fork.
[[noreturn]] void spin(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was armed.
    if (getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "tavmtl-load");
    for (;;) {
        // The empty asm counts as a side effect, so the compiler must keep the endless loop.
        asm volatile("" ::: "memory");
    }
}

} // namespace

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        // Without a readable affinity mask, the count of online CPUs stands in.
        return int(sysconf(_SC_NPROCESSORS_ONLN));
    }
    return CPU_COUNT(&set);
}

bool BusyLoad::start(int processes) {
    const pid_t self = getpid();
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) spin(self);
        if (pid < 0) {
            // A failed fork also ends the spinners already running, so no partial load stays
            // behind.
            stop();
            return false;
        }
        pids_.push_back(pid);
    }
    return true;
}

void BusyLoad::stop() {
    // All are signalled before the first wait; clearing the list then makes a second stop()
    // harmless.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
}

std::string BusyLoad::description() const {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    return std::to_string(pids_.size()) + " spinning processes (tavmtl-load, " +
           std::to_string(usableCpus()) + " usable CPUs), each a busy loop at nice " +
           std::to_string(nice) + ", started and stopped by this run";
}

} // namespace tavbench
