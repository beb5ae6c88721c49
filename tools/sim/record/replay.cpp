/*
 * Pairs the requests and answers of a captured session when constructed, then hands the answers
 * out again, one per live request. The constructor cuts each connection's two streams into
 * exchanges, sorts them per side by the packet they began in, and builds index queues per command.
 * After that the exchanges stay as they are: answer moves the counters on, reports differences
 * through compare, and lets answerFrom fit the recorded answer to the live request. One mutex
 * guards the counters and the map of transfer ids.
 */
#include "record/replay.h"

#include "ipv4.h"

#include <string.h>

#include <algorithm>

namespace tavsim {

namespace {
constexpr size_t kGuidSize = 16;
bool startsTransfer(uint8_t command) {
    return command == kStartSaveServerLog || command == kStartRestore || command == kStartBackup;
}

bool continuesTransfer(uint8_t command) {
    return command == kLogChunk || command == kRestoreChunk || command == kBackupChunk;
}

// Request bodies sent XOR-encoded with their header's request id.
bool encodedRequest(uint8_t command) { return command == kLogin || command == kSetAccount; }

// Bytes of the raw chunk after an answer's body: only a download's next
// chunk has one, its size in the status record.
uint64_t answerRawSize(const Header &request, const Header &answer, const Bytes &body) {
    const bool download = request.commandType == kLogChunk || request.commandType == kBackupChunk;
    if (!download || request.cancelFlag || answer.dataSize < kChunkStatusSize) return 0;
    return le64(body.data());
}

std::string connectionText(const TcpConnection &c) {
    return "the connection from " + addressText(c.clientAddress) + ":" +
           std::to_string(c.clientPort);
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A replayX that does not parse or match is an error, while a simX that does neither just falls
// through to the first server.
uint32_t captureX(const Capture &capture, const std::string &replayX, const std::string &simX) {
    const std::vector<uint32_t> &servers = capture.serverAddresses;
    std::string listed;
    for (uint32_t s : servers) listed += (listed.empty() ? "" : ", ") + addressText(s);
    if (servers.size() > 2) {
        throw CaptureError("it holds servers at " + listed +
                           ": more than one pair; keep one pair's packets (tshark -Y)");
    }
    uint32_t x = 0;
    if (!replayX.empty()) {
        if (!tavtools::parseIPv4(replayX, x) ||
            std::find(servers.begin(), servers.end(), x) == servers.end()) {
            throw CaptureError("--replay-x " + replayX + " is none of its servers (" + listed +
                               ")");
        }
        return x;
    }
    if (tavtools::parseIPv4(simX, x) && std::find(servers.begin(), servers.end(), x) != servers.end()) {
        return x;
    }
    return servers.front();
}

// The first and last offsets at which two bodies of one size differ;
// false when they do not.
bool differing(const Bytes &a, const Bytes &b, size_t &first, size_t &last) {
    // mismatch checks only the end of a, so b must be at least as long; compareBody compares the
    // sizes first.
    auto mismatch = std::mismatch(a.begin(), a.end(), b.begin());
    if (mismatch.first == a.end()) return false;
    first = size_t(mismatch.first - a.begin());
    // Bodies abcd and axyd give first 1 and last 2. The scan from the back stops at first at the
    // latest, since the bytes differ there.
    last = a.size() - 1;
    while (a[last] == b[last]) --last;
    return true;
}
} // namespace

Replay::Replay(const Capture &capture, const std::string &replayX, const std::string &simX,
               ReplayNote note)
    : note_(std::move(note)) {
    address_[0] = captureX(capture, replayX, simX);
    for (uint32_t s : capture.serverAddresses) {
        if (s != address_[0]) address_[1] = s;
    }
    for (const TcpConnection &c : capture.connections) {
        take(c, c.serverAddress == address_[0] ? 0 : 1);
    }
    for (int side = 0; side < 2; ++side) {
        std::vector<Exchange> &list = exchanges_[side];
        // Connections overlap in time, so their requests are merged by starting packet. Stability
        // keeps requests that began in the same packet in stream order.
        std::stable_sort(list.begin(), list.end(),
                         [](const Exchange &a, const Exchange &b) { return a.order < b.order; });
        // The queues hold positions in the sorted list, so they can only be filled after the sort,
        // and the list must not change later.
        for (size_t i = 0; i < list.size(); ++i) {
            byCommand_[side][list[i].request.commandType].push_back(i);
        }
    }
}

// The exchanges of one connection: each whole request of the client's
// stream with the answer that follows it in the server's.
void Replay::take(const TcpConnection &c, int side) {
    const StreamHalf &client = c.half[kFromClient];
    const StreamHalf &server = c.half[kFromServer];
    if (client.data.empty() && server.data.empty() && !client.lostData && !server.lostData) {
        return;  // refused, or closed unused: nothing to replay
    }
    // Without the SYN of both directions the first byte may lie inside a message, and nothing here
    // could tell where the next header starts.
    if (!client.sawStart || !server.sawStart) {
        note_(side, "the capture began in the middle of " + connectionText(c) +
                        "; its messages are not replayed");
        ++unreplayed_[side];
        return;
    }
    size_t at = 0, answerAt = 0;
    size_t taken = 0, lostFrom = 0;
    bool lost = false;
    Exchange e;
    // Requests and answers are paired by order alone. Once an answer is lost, the start of the
    // next one is unknown, so every later request of the connection is marked lost without reading
    // the server's stream.
    while (splitRequest(client, at, e)) {
        if (lost) {
            e.state = Exchange::kLost;
        } else {
            splitAnswer(server, answerAt, e);
            lost = e.state == Exchange::kLost;
            // Set on each pass until the loss, so it ends as the 1-based number of the first lost
            // request: if the third answer is lost, taken is 2 here and lostFrom stays 3.
            lostFrom = taken + 1;
        }
        exchanges_[side].push_back(std::move(e));
        // splitAnswer sets no state for a whole answer and relies on the default kWhole, so a
        // state left from the previous exchange would stick.
        e = Exchange{};
        ++taken;
    }
    if (lost || client.lostData) {
        note_(side, "the capture lost bytes of " + connectionText(c) + "; " +
                        (lost ? "its answers from its request " +
                                    std::to_string(lostFrom) + " on are not replayed"
                              : "its requests after the loss are not replayed"));
    }
}

// The request that starts at `at` in the client's stream, moving `at` past
// it; false when the stream holds no whole request there.
bool Replay::splitRequest(const StreamHalf &client, size_t &at, Exchange &e) {
    if (client.data.size() - at < kHeaderSize) return false;
    e.request = decodeHeader(&client.data[at]);
    // The sum is widened to 64 bits before it is compared with what is left. The offset never
    // passes the end of the data, so that subtraction cannot wrap.
    const uint64_t size = uint64_t(kHeaderSize) + e.request.dataSize + e.request.addDataSize;
    if (size > client.data.size() - at) return false;
    const uint8_t *body = &client.data[at + kHeaderSize];
    e.body.assign(body, body + e.request.dataSize);
    e.raw.assign(body + e.request.dataSize, body + e.request.dataSize + e.request.addDataSize);
    e.order = client.packetAt(at);
    at += size_t(size);
    return true;
}

// The answer that starts at `at` in the server's stream, moving `at` past
// it; where the stream ends inside it, the recorded server closed there or
// the capture lost the rest.
void Replay::splitAnswer(const StreamHalf &server, size_t &at, Exchange &e) const {
    const size_t available = server.data.size() - at;
    const Exchange::State ended = server.lostData ? Exchange::kLost : Exchange::kCut;
    if (available == 0) {
        e.state = server.lostData ? Exchange::kLost : Exchange::kSilent;
        return;
    }
    const uint8_t *start = &server.data[at];
    bool whole = false;
    if (available >= kHeaderSize) {
        e.answerHeader = decodeHeader(start);
        const uint64_t bodyEnd = uint64_t(kHeaderSize) + e.answerHeader.dataSize;
        if (bodyEnd <= available) {
            e.answerBody.assign(start + kHeaderSize, start + bodyEnd);
            const uint64_t raw = answerRawSize(e.request, e.answerHeader, e.answerBody);
            // Written as a subtraction because raw comes from the stream and could be large enough
            // to overflow a sum; bodyEnd is at most available here, so the difference does not
            // wrap.
            whole = raw <= available - bodyEnd;
            if (whole) {
                e.answerRaw.assign(start + bodyEnd, start + bodyEnd + raw);
                at += size_t(bodyEnd + raw);
            }
        }
    }
    // A partial answer uses up the rest of the stream, so after a cut one the connection's later
    // requests find no bytes and become kSilent.
    if (!whole) {
        e.state = ended;
        e.answerWire.assign(start, start + available);
        at += available;
    }
}

std::string Replay::summary() const {
    std::string text = "replaying the capture's";
    for (int side = 0; side < 2; ++side) {
        text += std::string(side ? "; side Y: " : " side X: ") +
                (address_[side] ? addressText(address_[side]) : "none") + ", " +
                plural(exchanges_[side].size(), "request", "requests");
        if (unreplayed_[side]) {
            text += " (" + plural(unreplayed_[side], "connection", "connections") +
                    " not replayed: the capture began in their middle)";
        }
    }
    return text;
}

ReplayAnswer Replay::answer(int side, const Header &request, const Bytes &body,
                            const Bytes &raw) {
    // Held until the return, so the counters and transfers_ change as one step per request. Notes
    // are sent under it too: a note function that called answer would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t command = request.commandType;
    // position counts all requests on the side, nth those of one command. For commands A, B, A the
    // third call has position 2 and nth 1, and its name ends in #2.
    const size_t position = seen_[side]++;
    const size_t nth = seenOf_[side][command]++;
    const std::string name = std::string(commandName(command)) + " #" + std::to_string(nth + 1);
    const std::vector<Exchange> &all = exchanges_[side];
    // A request out of the recorded order is only noted; its answer still comes from its own
    // command's queue.
    if (position < all.size() && all[position].request.commandType != command) {
        note_(side, "request " + std::to_string(position + 1) + " is " + name +
                        ", where the capture has " + commandName(all[position].request.commandType));
    }
    const std::vector<size_t> &queue = byCommand_[side][command];
    if (nth >= queue.size()) {
        note_(side, name + " has no recorded answer (the capture has " +
                        plural(queue.size(), "answer", "answers") + " to " + commandName(command) +
                        " on this side): closing the connection");
        return ReplayAnswer{};
    }
    const Exchange &e = all[queue[nth]];
    compare(side, name, e, request, body, raw);
    return answerFrom(side, name, e, request);
}

void Replay::compare(int side, const std::string &name, const Exchange &e,
                     const Header &request, const Bytes &body, const Bytes &raw) {
    const uint8_t command = request.commandType;
    if (request.cancelFlag != e.request.cancelFlag) {
        note_(side, name + (request.cancelFlag ? " cancels" : " does not cancel") +
                        ", where the recorded one " + (e.request.cancelFlag ? "does" : "does not"));
    }
    // The start ties the live transfer id to the recorded one, and each later chunk must lead to
    // the same recorded id. If live L was started for recorded R, a chunk with L that is matched
    // to a recorded chunk of another transfer gets a note.
    if (startsTransfer(command)) {
        transfers_[request.requestId] = e.request.requestId;
    } else if (continuesTransfer(command)) {
        auto known = transfers_.find(request.requestId);
        if (known == transfers_.end() || known->second != e.request.requestId) {
            note_(side, name + " continues another transfer than the recorded one");
        }
    }
    compareBody(side, name, e, request, body);
    if (raw != e.raw) {
        note_(side, name + ": the " + std::to_string(raw.size()) +
                        " bytes after the body differ from the " + std::to_string(e.raw.size()) +
                        " recorded");
    }
}

// Bodies are compared as the server reads them: encoded ones decoded with
// their own request id, and a restore chunk's transfer id taken for the
// recorded transfer it stands in for.
void Replay::compareBody(int side, const std::string &name, const Exchange &e,
                         const Header &request, const Bytes &body) {
    // Copies, since the decoding and the id swap below write into them, and answerFrom still needs
    // the recorded exchange unchanged.
    Bytes live = body, recorded = e.body;
    if (encodedRequest(request.commandType)) {
        xorInPlace(live.data(), live.size(), request.requestId);
        xorInPlace(recorded.data(), recorded.size(), e.request.requestId);
    }
    // A transfer id that compare never saw start is left in place, and can then show up as a
    // difference in the first bytes.
    if (request.commandType == kRestoreChunk && live.size() >= kGuidSize) {
        Guid id;
        memcpy(id.data(), live.data(), kGuidSize);
        auto known = transfers_.find(id);
        if (known != transfers_.end()) memcpy(live.data(), known->second.data(), kGuidSize);
    }
    size_t first = 0, last = 0;
    if (live.size() != recorded.size()) {
        note_(side, name + " has a body of " + plural(live.size(), "byte", "bytes") +
                        ", the recorded one " + std::to_string(recorded.size()));
    } else if (differing(live, recorded, first, last)) {
        note_(side, name + ": its body differs from the recorded one in bytes " +
                        std::to_string(first) + " to " + std::to_string(last));
    }
}

ReplayAnswer Replay::answerFrom(int side, const std::string &name, const Exchange &e,
                                const Header &request) {
    ReplayAnswer a;
    switch (e.state) {
    case Exchange::kWhole:
        a.kind = ReplayAnswer::kAnswer;
        a.reply.header = e.answerHeader;
        a.reply.header.requestId = request.requestId;
        a.reply.body = e.answerBody;
        a.reply.raw = e.answerRaw;
        // XOR undoes itself: the first pass with the recorded id yields the plain records, the
        // second encodes them for the live client.
        if (request.commandType == kGetAccounts) {
            // The records are encoded with the answer's request id.
            xorInPlace(a.reply.body.data(), a.reply.body.size(), e.answerHeader.requestId);
            xorInPlace(a.reply.body.data(), a.reply.body.size(), request.requestId);
        }
        break;
    // These bytes go out as recorded; a header among them keeps the recorded request id.
    case Exchange::kCut:
        a.kind = ReplayAnswer::kCut;
        a.wire = e.answerWire;
        note_(side, name + ": the recorded answer ends after " +
                        plural(a.wire.size(), "byte", "bytes") + "; sending those and closing");
        break;
    case Exchange::kSilent:
        a.kind = ReplayAnswer::kSilent;
        note_(side, name + ": the capture has no answer to it; not answering");
        break;
    case Exchange::kLost:
        note_(side, name + ": the capture lost its answer; closing the connection");
        break;
    }
    return a;
}

} // namespace tavsim
