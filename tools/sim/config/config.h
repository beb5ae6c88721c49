// What the simulator is told at start: where it listens, what the PCs
// report, where its files live, and which faults to play.
#ifndef TAVMS_SIM_CONFIG_H
#define TAVMS_SIM_CONFIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "wire/protocol.h"

namespace tavsim {

// One fault, applied to every answer to `command` (-1: to every command).
// The last six kinds act on the connection as a network would (as
// Toxiproxy's toxics do), on the answers or on the requests.
struct Fault {
    enum Kind {
        kFail, kDelay, kStall, kCloseMid, kBadSize, kPieces,
        kLatency,    // delayMs, give or take up to jitterMs
        kBandwidth,  // bytesPerSecond
        kSlowClose,  // delayMs before the connection closes, whenever it does
        kLimitData,  // the connection closes after `bytes` bytes in the direction
        kTimeout,    // nothing more in the direction; closed after delayMs (0: never)
        kReset,      // the connection reset (RST) after delayMs
    };
    enum Direction { kAnswers, kRequests };
    Kind kind = kFail;
    int command = -1;
    uint64_t errorCode = 0;  // kFail
    int delayMs = 0;         // kDelay, kLatency, kSlowClose, kTimeout, kReset; kPieces: before each piece
    size_t pieceSize = 0;    // kPieces
    int jitterMs = 0;        // kLatency
    uint64_t bytes = 0;      // kBandwidth: a second's; kLimitData: the connection's
    Direction direction = kAnswers;
};

// The fault's name in the control API: fail, delay, stall, closeMid,
// badSize, pieces, latency, bandwidth, slowClose, limitData, timeout, reset.
const char *faultName(Fault::Kind kind);

// The largest code a fail fault takes: the server's result codes are
// 32-bit words, and a larger one would put bits in the high word, which
// readers of the answer take as the code's family, not as the code.
constexpr uint64_t kMaxFaultCode = UINT32_MAX;
// The longest pause --delay and --piece-delay may ask for: a day.
constexpr uint64_t kMaxDelayMs = 86400000;
// Group names are zero-terminated in the first 32 bytes of a group record.
constexpr size_t kMaxGroupName = 31;

// Parses "CMD", "CMD:VALUE" (CMD a name such as getConfig, a number, or
// "all"; a delay from 0 to kMaxDelayMs); false with a reason in `error`
// when malformed.
bool parseFault(Fault::Kind kind, const std::string &text, Fault &fault,
                std::string &error);

enum SideMask { kSideX = 1, kSideY = 2, kBothSides = 3 };

struct SimConfig {
    std::string addressX = "127.77.0.1";
    std::string addressY = "127.77.0.2";
    unsigned short port = kPort;
    int serve = kBothSides;  // the sides that listen; the others are dead

    // What every login answer reports: both PCs' status words as this pair
    // sees them, the word at offset 32 of the returned client record and
    // the tail word.
    uint32_t statusX = 0x55;
    uint32_t statusY = 0x23;
    uint32_t clientWord = 1;
    uint32_t tailWord = 1;

    std::string dataDir = ".";
    std::string image = "guest.img";        // what a backup streams out
    bool imageNamed = false;                // named by the user: it must exist at start
    std::string restoreTo = "restored.img"; // what a restore writes in
    std::string logFile;                    // empty: <dataDir>/server.log
    size_t chunkSize = kMaxChunk;           // download chunk, at most 1 MiB
    std::vector<std::string> groups = {"administrators", "operators",
                                       "auditors"};

    size_t pieceSize = 0;  // send answers in pieces of this size (0: whole)
    int pieceDelayMs = 0;  // pause before each piece
    std::vector<Fault> faults;
    int faultSides = kBothSides;  // the sides whose answers the faults touch

    bool quiet = false;  // log to the log file only, not to stderr
    std::string pcapFile;  // where to write a capture of every connection
    std::string replayFile;  // a capture whose answers to give instead of our own
    std::string replayX;     // the capture's X side address (empty: chosen)

    // The control API, when wanted, on this address and port (0: one the
    // system picks).
    bool controlWanted = false;
    std::string controlAddress = "127.0.0.1";
    unsigned short controlPort = 0;
    bool controlCrossOrigin = false;  // serve web pages of other origins too
    int controlIdleMs = 30000;        // see HttpSettings
    int controlRequestMs = 10000;
    std::string scenarioFile;  // steps the simulator takes by itself

    std::string logPath() const;
};

} // namespace tavsim

#endif
