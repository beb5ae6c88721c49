// libTavMtlComm: client access to the redundant management server pair.
//
// One TAV::MTL::TavMsAccess object stands for one connection with the server
// pair (X side and Y side). Every call returns 0 or -1 and reports its reason
// in the TAV::ErrCode passed as its last argument. The README's "Reference"
// section describes every member (parameters, outputs, what survives a
// failure) under the heading that each group below names, after the
// conventions that hold for every call.
#ifndef TAVMTL_TAVMSACCESS_H
#define TAVMTL_TAVMSACCESS_H

#include "TavMsPlatformTypes.h"
#include "TavMsVersion.h"

// The records and the class are laid out with the compiler's default
// packing, whatever packing the including file has in force: the library
// and its callers must agree on every size and offset, and the library
// writes the object the caller allocated.
#pragma pack(push, 8)

namespace TAV {

// A 64-bit result code. The low word is the code number, the high word the
// tag word; codes of this library carry the tag word 0x80000054, so code N
// is 0x8000005400000000 + N and success is 0x8000005400000000.
union ErrCode {
    unsigned long long code;
    struct {
        unsigned int low;   // the code number
        unsigned int high;  // the tag word
    } word;
    struct {
        unsigned char number[4];
        unsigned char tag;  // low 8 bits of the tag word
        unsigned char upper[3];
    } byte;
};

namespace R01 {
namespace App {

// The four deadlines of a connection, in whole seconds; none may be 0.
struct TAVMTLTUNEPARAM {
    unsigned int sendTimeout;
    unsigned int recvTimeout;
    unsigned int dividedSendTimeout;
    unsigned int dividedRecvTimeout;
};

// Records whose inner layout the calling tool and the server agree on. The
// library carries them as blocks of exactly these sizes.
struct _TavAccountInfo { unsigned char bytes[534]; };
struct _TavConfig { unsigned char bytes[1584]; };
struct _TavDisplayData { unsigned char bytes[1376]; };
struct _TavPingResult { unsigned char bytes[6176]; };
struct _TavCurrentDomain { unsigned char bytes[264]; };
struct _TavDomain { unsigned char bytes[268]; };
struct _TavOperation { unsigned char bytes[180]; };
struct _TavAccount { unsigned char bytes[328]; };
struct _TavGroup { unsigned char bytes[64]; };

// The status of one chunk of a divided transfer, as it travels on the wire.
struct _TavDivideRequestStatus {
    unsigned long long size;  // bytes in the chunk that follows the exchange
    unsigned int partNo;
    unsigned int lastPartNo;
};

} // namespace App
} // namespace R01

namespace MTL {

class TAVMTL_API TavMsAccess {
public:
    // --- Reference: Object ------------------------------------------------
    // Opens the request semaphore; connects nothing and reports nothing.
    explicit TavMsAccess(_GUID clientID);
    // Disconnects an object still connected; closes the semaphore handle.
    ~TavMsAccess();
    TavMsAccess(const TavMsAccess &) = delete;
    TavMsAccess &operator=(const TavMsAccess &) = delete;

    // Frees a buffer that a request handed out and clears the pointer.
    int freeData(void **data, TAV::ErrCode &err);

    // --- Reference: Connection --------------------------------------------
    // Connects the sides the mode asks for, logs in and keeps one side.
    int connect(unsigned char connectType, unsigned char maintenanceType,
                in_addr const *const ipAddress, int reqConnectType,
                TAV::R01::App::TAVMTLTUNEPARAM const &tuneParam,
                TAV::R01::App::_TavAccountInfo const &accountInfo, int &side,
                int &clientWord, int &connectStatus, int &tailWord,
                int *const pcStatus, TAV::ErrCode &err);
    // Closes the connection; the object is left not connected.
    int disconnect(TAV::ErrCode &err);
    // disconnect, then connect again with the remembered arguments.
    int reconnect(int &side, int &clientWord, int &connectStatus,
                  int &tailWord, TAV::ErrCode &err);

    // --- Reference: Configuration, status and domain ----------------------
    // Reads the configuration record and its word.
    int getConfig(TAV::R01::App::_TavConfig &config, int &configWord,
                  int &connectStatus, TAV::ErrCode &err);
    // Writes the configuration record; per-side results in sideCodes.
    int setConfig(const TAV::R01::App::_TavConfig &config,
                  unsigned char configByte, int configMode, bool &flag,
                  int &connectStatus, TAV::ErrCode *const sideCodes,
                  TAV::ErrCode &err);
    // Reads the display data record.
    int getDisplayData(TAV::R01::App::_TavDisplayData &displayData,
                       int &connectStatus, TAV::ErrCode &err);
    // Reads the ping result record.
    int getPingResult(TAV::R01::App::_TavPingResult &pingResult,
                      int &connectStatus, TAV::ErrCode &err);
    // Reads the current domain of both sides.
    int getCurrentDomain(bool &flag,
                         TAV::R01::App::_TavCurrentDomain *currentDomain,
                         int &connectStatus, TAV::ErrCode *const sideCodes,
                         TAV::ErrCode &err);
    // Sets the domain; per-side results in sideCodes.
    int setDomain(const TAV::R01::App::_TavDomain &domain, bool &flag,
                  TAV::ErrCode *const sideCodes, int &connectStatus,
                  TAV::ErrCode &err);
    // Asks the server to carry out one operation.
    int requestOperation(const TAV::R01::App::_TavOperation &operation,
                         int &connectStatus, TAV::ErrCode &err);

    // --- Reference: Accounts and groups -----------------------------------
    // Lists the accounts the selector picks, in a buffer for freeData.
    int getAccounts(int selector, char const *const accountName,
                    int selectorValue, int &accountCount,
                    TAV::R01::App::_TavAccount **accounts, int &connectStatus,
                    TAV::ErrCode &err);
    // Lists every group, in a buffer for freeData.
    int getAllGroups(int &groupCount, TAV::R01::App::_TavGroup **groups,
                     int &connectStatus, TAV::ErrCode &err);
    // Adds, changes or removes one account; per-side results in sideCodes.
    int setAccount(int updateKind, bool &flag,
                   TAV::R01::App::_TavAccount const &account,
                   TAV::ErrCode *const sideCodes, int &connectStatus,
                   TAV::ErrCode &err);

    // --- Reference: Divided transfers -------------------------------------
    // Starts a guest OS backup; its transfer GUID comes back in transferID.
    int startBackupGuestOS(_GUID &transferID, int &connectStatus,
                           TAV::ErrCode &err);
    // Receives the next backup chunk, in a buffer for freeData.
    int nextBackupGuestOS(_GUID transferID,
                          TAV::R01::App::_TavDivideRequestStatus &status,
                          int &word, void **chunk, int &connectStatus,
                          TAV::ErrCode &err);
    // Cancels a backup.
    int cancelBackupGuestOS(_GUID transferID, int &connectStatus,
                            TAV::ErrCode &err);
    // Starts a guest OS restore; its GUID comes back in transferID.
    int startRestoreGuestOS(_GUID &transferID, int &connectStatus,
                            TAV::ErrCode &err);
    // Sends the next restore chunk.
    int nextRestoreGuestOS(_GUID transferID,
                           const TAV::R01::App::_TavDivideRequestStatus &status,
                           int &word, unsigned long long first,
                           unsigned long long second, const void *chunk,
                           int &connectStatus, TAV::ErrCode &err);
    // Cancels a restore; fails unless the server confirms it as last.
    int cancelRestoreGuestOS(_GUID transferID, int &connectStatus,
                             TAV::ErrCode &err);
    // Starts saving the server log; its GUID comes back in transferID.
    int startSaveServerLog(_GUID &transferID, int &connectStatus,
                           TAV::ErrCode &err);
    // Receives the next server log chunk, in a buffer for freeData.
    int nextSaveServerLog(_GUID transferID, bool &flag,
                          TAV::R01::App::_TavDivideRequestStatus &status,
                          int &word, void **chunk,
                          TAV::ErrCode *const sideCodes, int &connectStatus,
                          TAV::ErrCode &err);
    // Cancels saving the server log.
    int cancelSaveServerLog(_GUID transferID, int &connectStatus,
                            TAV::ErrCode &err);

private:
    // The key that chooses the side: the mode and the two rounded statuses.
    struct ConnectData {
        unsigned char connectType;
        unsigned char maintenanceType;
        int pcStatusAlpha[2];
    };
    enum { SIDE_TABLE_ROWS = 45, CLIENT_RECORD_SIZE = 572 };
    struct SideTable {
        ConnectData key[SIDE_TABLE_ROWS];
        int side[SIDE_TABLE_ROWS];
    };

    // Code inside the library reaches the private members through these:
    // the call frame, the steps of the connection and of the requests, and
    // the tests.
    friend struct TavMsFrame;
    friend struct TavMsConnection;
    friend struct TavMsOperations;
    friend struct TavMsAccessTest;

    static unsigned long long _TavMs_ERROR_FILLTER(unsigned long long prev,
                                                   unsigned long long set,
                                                   bool force);
    static void _TavMs_ERROR_FILLTER(const unsigned long long *src,
                                     TAV::ErrCode *dst, int count);
    static void _TavMs_report(unsigned short type, bool traceOnly,
                              const TAV::ErrCode *code, const char *message,
                              int line, const char *function);
    int _TavMs_chkParamNull(int *ParamNum, ...);

    static int _TavMsSetHeader(unsigned char *sndHead,
                               const unsigned char *requestID,
                               unsigned char commandType,
                               unsigned char cancelFlag, unsigned int partNo,
                               unsigned int lastPartNo, unsigned int dataSize,
                               unsigned int addDataSize, TAV::ErrCode &err);
    static int _TavMsGettimeofday(long long *timeStamp);
    static int _TavMs_getReqType(int commandType, int &reqType,
                                 TAV::ErrCode &err);
    static int _TavMs_encrypt(const unsigned char *src, unsigned char *dst,
                              int length, const unsigned char *key);
    char *_TavMs_guidText(const _GUID *guid);

    int _TavMs_snd(TavMsSocket sock, const void *data, int size,
                   TAV::ErrCode &err, int reqType);
    int _TavMs_rcv(TavMsSocket sock, void *buffer, int size,
                   TAV::ErrCode &err, int reqType);

    int _TavMs_SetConnectStat(int &connectStatus, TAV::ErrCode &err);
    int _TavMs_commonSndRcv(unsigned char *sndHead, unsigned char *rcvHead,
                            const unsigned char *requestID,
                            unsigned char commandType, unsigned char cancelFlag,
                            unsigned int partNo, unsigned int lastPartNo,
                            unsigned int dataSize, unsigned int addDataSize,
                            const void *sndData, void *encData,
                            int rcvDataSize, void *rcvData, int &connectStatus,
                            TAV::ErrCode &err);
    int _TavMs_commnHeadRcv(TavMsSocket sock, unsigned char *rcvHead,
                            unsigned char commandType, int rcvDataSize,
                            int checkSize, TAV::ErrCode &err);

    int _TavMs_authentication(int retTarget, int reqConnectType,
                              unsigned char connectType,
                              unsigned char maintenanceType,
                              TAV::R01::App::_TavAccountInfo const &accountInfo,
                              int &side, int &clientWord, int *resultXY,
                              TavMsSocket *sockets, int &tailWord,
                              int *pcStatus, TAV::ErrCode &err);
    void _TavMs_roundCurrentPcStatus(unsigned char connectType,
                                     unsigned char maintenanceType, int side,
                                     int statusX, int statusY);
    int _TavMs_fixSide(unsigned char connectType, unsigned char maintenanceType,
                       int statusX, int statusY, TavMsSocket *sockets,
                       unsigned char (*clientRecords)[CLIENT_RECORD_SIZE],
                       int responseTailWord, int &side, int &clientWord,
                       int &tailWord, TAV::ErrCode &err);

    static TavMsThreadResult TAVMTL_THREAD_CALL _connectProc(void *record);
    void _TavMs_cleaupSocket(TavMsSocket *sockets);

    char _guidText[256];
    SideTable _sideTable;
    void *_hSem;
    TavMsWsaData _wsaData;
    int _connectStat;
    TavMsSocket _socket;
    int _clientWord;
    int _tailWord;
    unsigned char _connectType;
    int _reqConnectType;
    unsigned char _maintenanceType;
    in_addr _ipAddress[2];
    TAV::R01::App::_TavAccountInfo _accountInfo;
    TAV::R01::App::TAVMTLTUNEPARAM _tuneParam;
    ConnectData _connectData;
    sockaddr_in _sideAddr[2];
    _GUID _clientID;
    // Whether _clientWord and _tailWord come from a connect that succeeded;
    // reconnect compares the returned words only against such a connection.
    bool _connectedBefore;
    char _paramListEnd;
};

} // namespace MTL
} // namespace TAV

#pragma pack(pop)

static_assert(sizeof(TAV::ErrCode) == 8, "ErrCode is 8 bytes");
static_assert(sizeof(_GUID) == 16, "a GUID is 16 bytes");
static_assert(sizeof(TAV::R01::App::TAVMTLTUNEPARAM) == 16, "tuning record");
static_assert(sizeof(TAV::R01::App::_TavAccountInfo) == 534, "account info");
static_assert(sizeof(TAV::R01::App::_TavConfig) == 1584, "configuration");
static_assert(sizeof(TAV::R01::App::_TavDisplayData) == 1376, "display data");
static_assert(sizeof(TAV::R01::App::_TavPingResult) == 6176, "ping result");
static_assert(sizeof(TAV::R01::App::_TavCurrentDomain) == 264, "domain");
static_assert(sizeof(TAV::R01::App::_TavDomain) == 268, "domain request");
static_assert(sizeof(TAV::R01::App::_TavOperation) == 180, "operation");
static_assert(sizeof(TAV::R01::App::_TavAccount) == 328, "account");
static_assert(sizeof(TAV::R01::App::_TavGroup) == 64, "group");
static_assert(sizeof(TAV::R01::App::_TavDivideRequestStatus) == 16,
              "chunk status");
#ifdef TAVMTL_OBJECT_SIZE
static_assert(sizeof(TAV::MTL::TavMsAccess) == TAVMTL_OBJECT_SIZE,
              "the object has the size every build of the library gives it");
#endif

#endif
