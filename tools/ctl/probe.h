// A TCP connection attempt of the tool's own to each side, made after the
// library's connect failed: the library gives one code however a side
// failed, and the user needs to know per side whether nothing listens
// there, nothing answers, or the address cannot be reached.
#ifndef TAVMSCTL_PROBE_H
#define TAVMSCTL_PROBE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tavctl {

enum class Reach { kNotTried, kAccepted, kRefused, kNoAnswer, kUnreachable, kFailed };

struct SideReach {
    Reach reach = Reach::kNotTried;
    std::string reason;  // the system's words, for kUnreachable and kFailed
};

struct ProbeTarget {
    uint32_t address;  // host byte order
    bool tried;        // false: the mode never uses this side
};

// Tries every target that was tried on `port`, all at once, for at most
// `boundMs` milliseconds; the results in the order of `targets`.
std::vector<SideReach> probeSides(const std::vector<ProbeTarget> &targets, unsigned short port,
                                  int boundMs);

// "refused", "noAnswer", ...: the name of a result in JSON.
const char *reachName(Reach reach);
// What the probe found, as the end of a sentence that starts with the
// side: "refused the connection (nothing listens there)".
std::string reachWords(const SideReach &found, int boundMs);

} // namespace tavctl

#endif
