// A load of the benchmark's own: one spinning process per CPU this process
// may run on, so that every figure can also be measured on a machine whose
// cores are all busy, whatever else runs on it.
#ifndef TAVMTL_BENCH_LOAD_H
#define TAVMTL_BENCH_LOAD_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavbench {

// The CPUs this process may run on (its affinity mask).
int usableCpus();

class BusyLoad {
public:
    BusyLoad() = default;
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;
    ~BusyLoad() { stop(); }

    // Forks `processes` spinners; call before any thread is started. Each
    // spinner dies with this process however it ends (the kernel's parent
    // death signal), so none outlives an interrupt, a crash or a kill.
    bool start(int processes);
    void stop();
    // What the load is, for the output.
    std::string description() const;

private:
    std::vector<pid_t> pids_;
};

} // namespace tavbench

#endif
