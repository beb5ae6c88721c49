// Replaying a capture: the answers a pair gave in a recorded session, given
// again to a client that repeats it. Each side keeps a queue per command:
// the Nth request of command C on a side gets the Nth answer to C recorded
// on that side, whatever connection it came on. Header fields that tie an
// answer to its request (the request id, and with it the key of an encoded
// body) follow the live request. Where the live requests part from the
// recorded ones (another command at that place, other body bytes, more
// requests than the capture answered), a note says so.
#ifndef TAVMS_SIM_REPLAY_H
#define TAVMS_SIM_REPLAY_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "record/capture_reader.h"
#include "wire/protocol.h"

namespace tavsim {

// What to do with one live request.
struct ReplayAnswer {
    enum Kind {
        kAnswer,  // send `reply`
        kCut,     // the recorded server closed mid-answer: send `wire`, then close
        kSilent,  // the recorded server never answered: stay silent until the client leaves
        kNone,    // nothing recorded to answer with: close the connection
    };
    Kind kind = kNone;
    Reply reply;
    Bytes wire;
};

// Where a note about one request goes: its side (0 X, 1 Y) and a sentence.
using ReplayNote = std::function<void(int side, const std::string &sentence)>;

class Replay {
public:
    // The exchanges of `capture`. The capture's server at `replayX` is
    // side X; with `replayX` empty, the server at `simX` (the simulator's
    // own X address, as in a capture it wrote itself) or else the first
    // server the capture shows. The other server is side Y. Throws
    // CaptureError when `replayX` is none of the capture's servers or the
    // capture holds more than one pair. Notes on connections the capture
    // does not hold whole go to `note` here already.
    Replay(const Capture &capture, const std::string &replayX, const std::string &simX,
           ReplayNote note);

    // One line on what is replayed, for the log at start.
    std::string summary() const;

    ReplayAnswer answer(int side, const Header &request, const Bytes &body, const Bytes &raw);

private:
    struct Exchange {
        enum State { kWhole, kCut, kSilent, kLost };
        Header request;
        Bytes body, raw;
        State state = kWhole;
        Header answerHeader;
        Bytes answerBody, answerRaw;
        Bytes answerWire;  // the bytes a cut answer has
        uint64_t order = 0;
    };

    void take(const TcpConnection &connection, int side);
    static bool splitRequest(const StreamHalf &client, size_t &at, Exchange &e);
    void splitAnswer(const StreamHalf &server, size_t &at, Exchange &e) const;
    void compare(int side, const std::string &name, const Exchange &e, const Header &request,
                 const Bytes &body, const Bytes &raw);
    void compareBody(int side, const std::string &name, const Exchange &e,
                     const Header &request, const Bytes &body);
    ReplayAnswer answerFrom(int side, const std::string &name, const Exchange &e,
                            const Header &request);

    ReplayNote note_;
    uint32_t address_[2] = {0, 0};
    std::vector<Exchange> exchanges_[2];                   // per side, in recorded order
    std::map<uint8_t, std::vector<size_t>> byCommand_[2];  // indices into exchanges_
    std::mutex mutex_;
    size_t seen_[2] = {0, 0};
    size_t unreplayed_[2] = {0, 0};  // connections whose start the capture missed
    std::map<uint8_t, size_t> seenOf_[2];
    std::map<Guid, Guid> transfers_;  // live transfer id -> the recorded one it replays
};

} // namespace tavsim

#endif
