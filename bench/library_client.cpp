/*
 * Drives the TavMsAccess object handed in through one connect, disconnect, config request, backup
 * or restore, and folds each result into a bool that is true only when every library call returned
 * 0. The status words and error objects the calls fill in are dropped. The functions keep no
 * state, so the caller must connect the object before it asks for config or transfers.
 */
#include "library_client.h"

#include <string.h>

#include "protocol.h"

namespace tavbench {

_GUID benchClientId() {
    _GUID id;
    memset(&id, 0, sizeof id);
    id.Data1 = 0x62656e63;  // "benc"
    return id;
}

bool libraryConnect(TAV::MTL::TavMsAccess &access, uint32_t x, uint32_t y) {
    in_addr addresses[2];
    // The addresses go in as they are, in host order, with no htonl as in connectTcp.
    addresses[0].s_addr = x;
    addresses[1].s_addr = y;
    const TAV::R01::App::TAVMTLTUNEPARAM tune = {2, 2, 5, 5};
    TAV::R01::App::_TavAccountInfo account;
    memset(&account, 0, sizeof account);
    int side = 0, clientWord = 0, connectStatus = 0, tailWord = 0;
    int pcStatus[2] = {0, 0};
    TAV::ErrCode err;
    return access.connect(0, 0, addresses, 1, tune, account, side, clientWord,
                          connectStatus, tailWord, pcStatus, err) == 0;
}

bool libraryDisconnect(TAV::MTL::TavMsAccess &access) {
    TAV::ErrCode err;
    return access.disconnect(err) == 0;
}

bool libraryGetConfig(TAV::MTL::TavMsAccess &access) {
    TAV::R01::App::_TavConfig config;
    int word = 0, connectStatus = 0;
    TAV::ErrCode err;
    return access.getConfig(config, word, connectStatus, err) == 0;
}

bool libraryBackup(TAV::MTL::TavMsAccess &access, size_t chunks) {
    _GUID transfer;
    int connectStatus = 0;
    TAV::ErrCode err;
    if (access.startBackupGuestOS(transfer, connectStatus, err) != 0) {
        return false;
    }
    for (size_t i = 0; i < chunks; ++i) {
        TAV::R01::App::_TavDivideRequestStatus status;
        int word = 0;
        void *chunk = nullptr;
        if (access.nextBackupGuestOS(transfer, status, word, &chunk,
                                     connectStatus, err) != 0) {
            return false;
        }
        // Freed inside the loop, so that a long backup holds one chunk at a time on the caller's
        // side.
        if (access.freeData(&chunk, err) != 0) return false;
    }
    return true;
}

bool libraryRestore(TAV::MTL::TavMsAccess &access, size_t chunks,
                    const unsigned char *chunk) {
    _GUID transfer;
    int connectStatus = 0;
    TAV::ErrCode err;
    if (access.startRestoreGuestOS(transfer, connectStatus, err) != 0) {
        return false;
    }
    for (size_t i = 0; i < chunks; ++i) {
        TAV::R01::App::_TavDivideRequestStatus status;
        status.size = kChunkSize;
        status.partNo = unsigned(i);
        // Part numbers count from 0: with 3 chunks they run 0, 1, 2 and lastPartNo is 2. With 0
        // chunks the loop body never runs, so the subtraction cannot wrap.
        status.lastPartNo = unsigned(chunks - 1);
        int word = 0;
        if (access.nextRestoreGuestOS(transfer, status, word, 0, 0, chunk,
                                      connectStatus, err) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace tavbench
