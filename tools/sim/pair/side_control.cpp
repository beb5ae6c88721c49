/*
 * Translates side modes and connection actions to their text names and back through tables indexed
 * by the enum's number.
 */
#include "pair/side_control.h"

#include <stddef.h>

namespace tavsim {

namespace {
// Same order as SideMode, whose values are cast to an index: kBlackholed is 2 and gives
// "blackholed".
const char *const kModeNames[] = {"up", "refusing", "blackholed", "down", "dropping"};
const char *const kActionNames[] = {"kept", "closed", "reset", "stalled"};

template <typename Enum, size_t N>
bool fromName(const char *const (&names)[N], const std::string &name, Enum &value) {
    // The match is exact, case included; with no match, value keeps what the caller had in it.
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            value = Enum(i);
            return true;
        }
    }
    return false;
}
} // namespace

const char *modeName(SideMode mode) { return kModeNames[int(mode)]; }
const char *actionName(ConnectionAction action) { return kActionNames[int(action)]; }
bool modeFromName(const std::string &name, SideMode &mode) {
    return fromName(kModeNames, name, mode);
}
bool actionFromName(const std::string &name, ConnectionAction &action) {
    return fromName(kActionNames, name, action);
}

bool listens(SideMode mode) { return mode == SideMode::kUp || mode == SideMode::kBlackholed; }

} // namespace tavsim
