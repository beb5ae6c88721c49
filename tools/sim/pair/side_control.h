// The sides as the control API and the scenario see them: what each does
// and what a change of it does to its open connections. The network wing
// owns the listeners and implements SideControl; the calls above it reach
// the sides only through this interface.
#ifndef TAVMS_SIM_SIDE_CONTROL_H
#define TAVMS_SIM_SIDE_CONTROL_H

#include <string>

namespace tavsim {

// What a side does: listen and answer; refuse connections (nothing
// listens, as with --dead); accept them and never answer; be down, a PC
// switched off (nothing listens, and open connections are reset unless
// told otherwise); or drop connection attempts, as a PC that is off the
// network, so that a client's connect waits for its own bound.
enum class SideMode { kUp, kRefusing, kBlackholed, kDown, kDropping };
// What a change of a side does to the connections open on it.
enum class ConnectionAction { kKept, kClosed, kReset, kStalled };

const char *modeName(SideMode mode);
const char *actionName(ConnectionAction action);
bool modeFromName(const std::string &name, SideMode &mode);
bool actionFromName(const std::string &name, ConnectionAction &action);
// Whether a side in `mode` has a listener that takes connections.
bool listens(SideMode mode);

class SideControl {
public:
    virtual ~SideControl() = default;
    virtual SideMode mode(int side) = 0;
    // The connections of the side that have not ended yet.
    virtual int openConnections(int side) = 0;
    // Puts the side (0 X, 1 Y) in `mode` and does `action` to its open
    // connections; the reason when the side cannot listen, empty when done.
    virtual std::string setSide(int side, SideMode mode, ConnectionAction action) = 0;
};

} // namespace tavsim

#endif
