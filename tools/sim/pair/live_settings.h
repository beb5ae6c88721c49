// What the control API and the scenario change while the sides serve: the
// words every login answer reports and the faults played on the answers.
// Each side's thread and the control thread reach them only through this
// class, which holds its own lock.
#ifndef TAVMS_SIM_LIVE_SETTINGS_H
#define TAVMS_SIM_LIVE_SETTINGS_H

#include <stdint.h>

#include <mutex>
#include <random>
#include <vector>

#include "config/config.h"

namespace tavsim {

struct LoginWords {
    uint32_t status[2] = {0, 0};  // X and Y PC status words
    uint32_t clientWord = 0;
    uint32_t tailWord = 0;
};

// A fault with the sides it touches and how many more answers it spoils
// (-1: every answer, as the start-up faults do). With a probability below
// 1 it plays on that share of the answers it matches, drawn from its own
// generator: the same seed plays it on the same answers, with the same
// jitter, run after run.
struct LiveFault {
    int id = 0;
    Fault fault;
    int sides = kBothSides;
    int remaining = -1;
    double probability = 1;
    uint64_t seed = 0;
    std::mt19937_64 random;
};

class LiveSettings {
public:
    explicit LiveSettings(const SimConfig &config);

    // Back to the words and faults the simulator started with.
    void reset();

    LoginWords words();
    void setWords(const LoginWords &words);

    // Adds a fault and returns its id.
    int addFault(const LiveFault &fault);
    bool removeFault(int id);
    void clearFaults();
    std::vector<LiveFault> faults();
    // The faults for an answer to `command` on `side` (or for the request,
    // as `direction` says), each counted as used once; a fault whose count
    // runs out is removed. A latency's delay comes with its jitter drawn.
    std::vector<Fault> takeFaults(int side, uint8_t command,
                                  Fault::Direction direction = Fault::kAnswers);

private:
    const SimConfig &config_;
    std::mutex mutex_;
    LoginWords words_;
    std::vector<LiveFault> faults_;
    int nextId_ = 1;
};

} // namespace tavsim

#endif
