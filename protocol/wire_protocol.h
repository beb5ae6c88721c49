// The wire protocol as both ends see it: the server port, the command
// numbers, the 64-byte header, the body sizes and the PC status words.
// The library, the simulator and the benchmarks all include this one
// header, so it is plain C++ with no standard library.
#ifndef TAVMS_PROTOCOL_WIRE_PROTOCOL_H
#define TAVMS_PROTOCOL_WIRE_PROTOCOL_H

namespace tavms {

// The server port on both sides (TAV_MTSV); fixed, not configurable.
constexpr unsigned short kServerPort = 34485;

// The command number in a header's command-type byte.
namespace command {
enum Command : unsigned char {
    kLogin = 1,
    kGetDisplayData = 11,
    kGetConfig = 12,
    kSetConfig = 13,
    kSetDomain = 15,
    kGetAccounts = 16,
    kSetAccount = 17,
    kGetAllGroups = 18,
    kGetPingResult = 19,
    kRequestOperation = 20,
    kGetCurrentDomain = 21,
    kStartSaveServerLog = 201,
    kStartRestore = 202,
    kStartBackup = 203,
    kLogChunk = 204,
    kRestoreChunk = 205,
    kBackupChunk = 206,
};

// The ordinary requests run on the normal deadlines, the transfers on the
// divided ones. The numbers between the ranges (14 among them) belong to
// no request, yet each range is classified whole.
constexpr unsigned char kFirstNormal = kGetDisplayData;
constexpr unsigned char kLastNormal = kGetCurrentDomain;
constexpr unsigned char kFirstDivided = kStartSaveServerLog;
constexpr unsigned char kLastDivided = kBackupChunk;
static_assert(kFirstNormal < kLastNormal && kLastNormal < kFirstDivided &&
                  kFirstDivided < kLastDivided,
              "the ranges are ordered and apart");
} // namespace command

// The header: its size and the offset of each field.
namespace header {
constexpr int kSize = 64;
constexpr int kErrorCode = 8;     // 8 bytes, the server's result
constexpr int kVersion = 16;      // 4 bytes
constexpr int kRequestId = 20;    // 16 bytes
constexpr int kCommandType = 36;  // 1 byte
constexpr int kCancelFlag = 37;   // 1 byte
constexpr int kLastFlag = 38;     // 1 byte
constexpr int kDataSize = 40;     // 4 bytes, length of the body
constexpr int kAddDataSize = 44;  // 4 bytes, length of raw data after it
constexpr int kSeconds = 48;      // 8 bytes
constexpr int kNanoseconds = 56;  // 8 bytes
constexpr int kRequestIdSize = 16;
// The header version every request carries.
constexpr int kCurrentVersion = 1;
} // namespace header

// The sizes of the records and bodies that travel after a header; a body
// made of parts is given as the sum of its parts.
namespace sizes {
// The login: the client record, answered by the returned record, the two
// PC status words and the tail word.
constexpr unsigned int kLoginRequestSize = 572;
constexpr unsigned int kLoginResponseSize = kLoginRequestSize + 3 * 4;
// The configuration record, and its envelope of two more 32-bit words.
constexpr unsigned int kConfigSize = 1584;
constexpr unsigned int kConfigEnvelopeSize = kConfigSize + 2 * 4;
// The records of the status and domain requests.
constexpr unsigned int kDisplayDataSize = 1376;
constexpr unsigned int kPingResultSize = 6176;
constexpr unsigned int kDomainSize = 268;
constexpr unsigned int kOperationSize = 180;
// An update's result: a flag (padded to 8 bytes) and a code per side.
constexpr unsigned int kSideResultSize = 8 + 2 * 8;
// Both sides' current domains, then an update's result.
constexpr unsigned int kCurrentDomainSize = 264;
constexpr unsigned int kCurrentDomainResponseSize =
    2 * kCurrentDomainSize + kSideResultSize;
// The account list's request, its records, the update of one account
// (the kind of update, then the account) and the group records.
constexpr unsigned int kAccountRequestSize = 32;
constexpr unsigned int kAccountSize = 328;
constexpr unsigned int kAccountUpdateSize = 4 + kAccountSize;
constexpr unsigned int kGroupSize = 64;
// The chunk bodies, each around the 16-byte chunk status (size, part
// number, last part number): a backup chunk's answer adds a word (padded
// to 8 bytes), a log chunk's an update's result and a word, a restore
// chunk's request the transfer id and two 64-bit values; a restore
// chunk's answer is the word alone.
constexpr unsigned int kChunkStatusSize = 8 + 4 + 4;
constexpr unsigned int kBackupChunkResponseSize = kChunkStatusSize + 8;
constexpr unsigned int kLogChunkResponseSize =
    kChunkStatusSize + kSideResultSize + 8;
constexpr unsigned int kRestoreChunkRequestSize = 16 + kChunkStatusSize + 2 * 8;
constexpr unsigned int kRestoreChunkResponseSize = 4;
// The largest download chunk the client accepts (TAV_MAX_RECIVE_SIZE).
constexpr unsigned int kMaxReceiveSize = 1048576;
} // namespace sizes

// The login response carries a PC status word per side; the low 8 bits
// (the masked status) choose the side the client talks to.
namespace pcStatus {
constexpr int kMask = 0xFF;
constexpr int kActive = 0x55;
constexpr int kActiveAlternate = 0x45;
constexpr int kStandby = 0x23;
// Qualifies only where a mode addresses one side alone.
constexpr int kStandbyOneSide = 0x21;
constexpr int kStopped = 0x53;
constexpr int kStoppedAlternate = 0x43;
// The client's own rounded values, never a server's verdict on a side: a
// side the mode leaves out, and one whose status does not qualify.
constexpr int kLeftOut = 0x60;
constexpr int kNotQualified = 0x61;
} // namespace pcStatus

} // namespace tavms

#endif
