/*
 * Keeps the login words and the list of faults behind one mutex, which each public method holds
 * for its whole run, and hands out copies so that callers use them without the lock. reset fills
 * both from the configuration, and takeFaults picks the faults for one message and uses up their
 * counts.
 */
#include "pair/live_settings.h"

#include <algorithm>

namespace tavsim {

// The configuration is kept by reference and read again at each reset, so it must outlive this
// object.
LiveSettings::LiveSettings(const SimConfig &config) : config_(config) { reset(); }

void LiveSettings::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    words_.status[0] = config_.statusX;
    words_.status[1] = config_.statusY;
    words_.clientWord = config_.clientWord;
    words_.tailWord = config_.tailWord;
    faults_.clear();
    // Numbering starts again, so an id handed out before a reset may name another fault after it;
    // clearFaults leaves the counter alone.
    nextId_ = 1;
    for (const Fault &f : config_.faults) {
        LiveFault live;
        live.id = nextId_++;
        live.fault = f;
        live.sides = config_.faultSides;
        faults_.push_back(live);
    }
}

LoginWords LiveSettings::words() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
}

void LiveSettings::setWords(const LoginWords &words) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_ = words;
}

int LiveSettings::addFault(const LiveFault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    // Seeding the stored copy makes the sequence depend on the seed alone, whatever state the
    // caller's generator was in.
    faults_.back().random.seed(fault.seed);
    faults_.back().id = nextId_++;
    return faults_.back().id;
}

bool LiveSettings::removeFault(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto gone = std::remove_if(faults_.begin(), faults_.end(),
                               [id](const LiveFault &f) { return f.id == id; });
    bool found = gone != faults_.end();
    faults_.erase(gone, faults_.end());
    return found;
}

void LiveSettings::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<LiveFault> LiveSettings::faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

namespace {
// Whether the fault plays this time, and its delay with the jitter drawn:
// two draws of its generator for each answer it matches, whether it plays
// or not, so that a seed gives one sequence.
bool draw(LiveFault &f, Fault &played) {
    std::uniform_real_distribution<double> share(0, 1);
    // The share is below 1, so a probability of 1 plays each time and 0 never does.
    const bool plays = share(f.random) < f.probability;
    played = f.fault;
    const int jitter = f.fault.jitterMs;
    const int offset = std::uniform_int_distribution<int>(-jitter, jitter)(f.random);
    if (f.fault.kind == Fault::kLatency) {
        // A delay of 20 with an offset of -30 becomes 0, not -10.
        played.delayMs = std::max(0, f.fault.delayMs + offset);
    }
    return plays;
}
} // namespace

std::vector<Fault> LiveSettings::takeFaults(int side, uint8_t command, Fault::Direction direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Fault> found;
    for (LiveFault &f : faults_) {
        Fault played;
        // draw comes last so that only a matching message advances the generator.
        if ((f.sides & (1 << side)) && (f.fault.command < 0 || f.fault.command == command) &&
            f.fault.direction == direction && draw(f, played)) {
            found.push_back(played);
            if (f.remaining > 0) {
                --f.remaining;
            }
        }
    }
    // Spent faults go after the loop, as erasing inside it would invalidate its iterators; -1 is
    // never counted down, so it stays.
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [](const LiveFault &f) { return f.remaining == 0; }),
                  faults_.end());
    return found;
}

} // namespace tavsim
