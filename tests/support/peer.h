// A scripted server that listens on one loopback address and port 34485.
//
// Each accepted connection plays the next script added with addScript: read
// client messages, send bytes (cut into pieces, with delays), stall, close.
// Everything a connection receives is recorded for the test to check.
#ifndef TAVMS_TESTS_PEER_H
#define TAVMS_TESTS_PEER_H

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace tavtest {

struct Step {
    enum Kind { kRead, kReadMessage, kSend, kSleep, kClose, kReset, kStall };
    Kind kind;
    size_t count = 0;      // kRead: bytes to read
    Bytes data;            // kSend
    size_t piece = 0;      // kSend: piece size, 0 = all at once
    int delayMs = 0;       // kSend: pause before each piece; kSleep: length
};

class Script {
public:
    // Reads one client message: header, body and raw data it announces.
    Script &readMessage(int n = 1);
    Script &read(size_t bytes);
    Script &send(const Bytes &bytes, size_t piece = 0, int delayMs = 0);
    Script &sleep(int ms);
    // Closes the connection (an orderly close) / resets it.
    Script &close();
    Script &reset();
    // Reads and records until the client closes. Also what follows the last
    // step of every script.
    Script &stall();

    // Reads the login request and answers it.
    Script &login(uint32_t statusX, uint32_t statusY, uint32_t clientWord = 0,
                  uint32_t tailWord = 0, uint64_t errorCode = 0);
    // Reads one request and answers it with `body` under `commandType`.
    Script &answer(uint8_t commandType, const Bytes &body, uint64_t errorCode = 0);

    std::vector<Step> steps;
};

// How long a test waits for a close that should come at once: only a "did
// not hang" bound, generous for a loaded machine, a sanitizer or Wine, as a
// wait that succeeds returns as soon as the close is seen.
constexpr std::chrono::milliseconds kCloseLimit(10000);

class ScriptedPeer {
public:
    enum Mode {
        kAccept,     // accepts and plays scripts
        kBlackhole,  // listens with a full accept queue: SYNs are dropped
    };
    ScriptedPeer(const std::string &address, Mode mode = kAccept);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    void addScript(const Script &script);
    size_t connections() const;
    // Bytes received so far on connection `index` (0 = first accepted).
    Bytes received(size_t index = 0) const;
    std::vector<Message> messagesOf(size_t index = 0) const;
    // Waits until connection `index` has ended (client closed, or script
    // closed it); false on timeout.
    bool waitClosed(size_t index, std::chrono::milliseconds limit) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace tavtest

#endif
