// The DLL as a program that loads it at run time sees it: every public
// member under its Microsoft-mangled name, members called through plain
// __thiscall pointers, and the DLL's own start-up having run.
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <windows.h>

#include "abi.h"

namespace abi {
namespace {

// The names a Visual C++ program compiled against the header links to.
// A changed signature changes its name, and such programs no longer load.
const char *const kPublicMembers[] = {
    "??0TavMsAccess@MTL@TAV@@QAE@U_GUID@@@Z",
    "??1TavMsAccess@MTL@TAV@@QAE@XZ",
    "?cancelBackupGuestOS@TavMsAccess@MTL@TAV@@QAEHU_GUID@@AAHAATErrCode@3@@Z",
    "?cancelRestoreGuestOS@TavMsAccess@MTL@TAV@@QAEHU_GUID@@AAHAATErrCode@3@@Z",
    "?cancelSaveServerLog@TavMsAccess@MTL@TAV@@QAEHU_GUID@@AAHAATErrCode@3@@Z",
    "?connect@TavMsAccess@MTL@TAV@@QAEHEEQBUin_addr@@HABUTAVMTLTUNEPARAM@App@R01@3@"
    "ABU_TavAccountInfo@673@AAH333QAHAATErrCode@3@@Z",
    "?disconnect@TavMsAccess@MTL@TAV@@QAEHAATErrCode@3@@Z",
    "?freeData@TavMsAccess@MTL@TAV@@QAEHPAPAXAATErrCode@3@@Z",
    "?getAccounts@TavMsAccess@MTL@TAV@@QAEHHQBDHAAHPAPAU_TavAccount@App@R01@3@1AATErrCode@3@@Z",
    "?getAllGroups@TavMsAccess@MTL@TAV@@QAEHAAHPAPAU_TavGroup@App@R01@3@0AATErrCode@3@@Z",
    "?getConfig@TavMsAccess@MTL@TAV@@QAEHAAU_TavConfig@App@R01@3@AAH1AATErrCode@3@@Z",
    "?getCurrentDomain@TavMsAccess@MTL@TAV@@QAEHAA_NPAU_TavCurrentDomain@App@R01@3@AAHQATErrCode@"
    "3@AAT73@@Z",
    "?getDisplayData@TavMsAccess@MTL@TAV@@QAEHAAU_TavDisplayData@App@R01@3@AAHAATErrCode@3@@Z",
    "?getPingResult@TavMsAccess@MTL@TAV@@QAEHAAU_TavPingResult@App@R01@3@AAHAATErrCode@3@@Z",
    "?nextBackupGuestOS@TavMsAccess@MTL@TAV@@QAEHU_GUID@@AAU_TavDivideRequestStatus@App@R01@3@"
    "AAHPAPAX2AATErrCode@3@@Z",
    "?nextRestoreGuestOS@TavMsAccess@MTL@TAV@@QAEHU_GUID@@ABU_TavDivideRequestStatus@App@R01@3@"
    "AAH_K3PBX2AATErrCode@3@@Z",
    "?nextSaveServerLog@TavMsAccess@MTL@TAV@@QAEHU_GUID@@AA_NAAU_TavDivideRequestStatus@App@R01@3@"
    "AAHPAPAXQATErrCode@3@3AAT83@@Z",
    "?reconnect@TavMsAccess@MTL@TAV@@QAEHAAH000AATErrCode@3@@Z",
    "?requestOperation@TavMsAccess@MTL@TAV@@QAEHABU_TavOperation@App@R01@3@AAHAATErrCode@3@@Z",
    "?setAccount@TavMsAccess@MTL@TAV@@QAEHHAA_NABU_TavAccount@App@R01@3@QATErrCode@3@AAHAAT73@@Z",
    "?setConfig@TavMsAccess@MTL@TAV@@QAEHABU_TavConfig@App@R01@3@EHAA_NAAHQATErrCode@3@AAT73@@Z",
    "?setDomain@TavMsAccess@MTL@TAV@@QAEHABU_TavDomain@App@R01@3@AA_NQATErrCode@3@AAHAAT73@@Z",
    "?startBackupGuestOS@TavMsAccess@MTL@TAV@@QAEHAAU_GUID@@AAHAATErrCode@3@@Z",
    "?startRestoreGuestOS@TavMsAccess@MTL@TAV@@QAEHAAU_GUID@@AAHAATErrCode@3@@Z",
    "?startSaveServerLog@TavMsAccess@MTL@TAV@@QAEHAAU_GUID@@AAHAATErrCode@3@@Z",
};

typedef void *(__thiscall *Constructor)(void *self, _GUID clientID);
typedef void(__thiscall *Destructor)(void *self);
typedef int(__thiscall *Disconnect)(void *self, TAV::ErrCode &err);
typedef int(__thiscall *FreeData)(void *self, void **data, TAV::ErrCode &err);
// A static member with 64-bit arguments and result: cdecl, the result in
// EDX:EAX.
typedef unsigned long long(__cdecl *Filter)(unsigned long long prev,
                                            unsigned long long set, bool force);

template <typename Function> Function member(HMODULE dll, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

// Traces reach OutputDebugStringA, which raises DBG_PRINTEXCEPTION_C; a
// vectored handler sees every such line before the system's handler.
char tracedFreeData[1024];

LONG CALLBACK catchTrace(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
        const char *line = reinterpret_cast<const char *>(record->ExceptionInformation[1]);
        if (line != nullptr && strstr(line, "FUNC=TAV::MTL::TavMsAccess::freeData") != nullptr) {
            strncpy(tracedFreeData, line, sizeof tracedFreeData - 1);
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void everyPublicMemberResolves(HMODULE dll) {
    for (const char *name : kPublicMembers) {
        if (GetProcAddress(dll, name) == nullptr) {
            failed(__FILE__, __LINE__, name);
        }
    }
}

void membersCalledThroughPointers(HMODULE dll) {
    Constructor construct = member<Constructor>(dll, kPublicMembers[0]);
    Destructor destroy = member<Destructor>(dll, kPublicMembers[1]);
    Disconnect disconnect =
        member<Disconnect>(dll, "?disconnect@TavMsAccess@MTL@TAV@@QAEHAATErrCode@3@@Z");
    FreeData freeData =
        member<FreeData>(dll, "?freeData@TavMsAccess@MTL@TAV@@QAEHPAPAXAATErrCode@3@@Z");
    if (!EXPECT(construct && destroy && disconnect && freeData)) {
        return;
    }
    Guarded g = guardedAlloc(sizeof(TAV::MTL::TavMsAccess));
    // Callers compiled in this ABI use the constructor's result as the
    // object, so it must be `this`.
    EXPECT(construct(g.object(), clientId()) == g.object());
    EXPECT(guidOffset(g) >= 0);
    TAV::ErrCode err;
    EXPECT(disconnect(g.object(), err) == -1);
    EXPECT_CODE(err, code(4));
    tracedFreeData[0] = '\0';
    void *nothing = nullptr;
    EXPECT(freeData(g.object(), &nothing, err) == -1);
    EXPECT_CODE(err, code(1));
    // TAVMTL_TRACE turns traces on through a static initialiser of the DLL,
    // which only its start-up runs.
    EXPECT(tracedFreeData[0] != '\0');
    destroy(g.object());
    EXPECT(g.guardsIntact());
    guardedFree(g);
}

void staticMemberWith64BitValues(HMODULE dll) {
    Filter filter = member<Filter>(
        dll, "?_TavMs_ERROR_FILLTER@TavMsAccess@MTL@TAV@@CA_K_K0_N@Z");
    if (!EXPECT(filter != nullptr)) {
        return;
    }
    // The first failure wins unless forced; a server code is converted.
    EXPECT(filter(kOk, code(3), false) == code(3));
    EXPECT(filter(code(2), code(3), false) == code(2));
    EXPECT(filter(code(2), code(3), true) == code(3));
    EXPECT(filter(51, code(10), false) == code(7));
}

} // namespace

void runLoad() {
    EXPECT(getenv("TAVMTL_TRACE") != nullptr);
    PVOID handler = AddVectoredExceptionHandler(1, catchTrace);
    HMODULE dll = LoadLibraryA("libTavMtlComm.dll");
    if (EXPECT(dll != nullptr)) {
        everyPublicMemberResolves(dll);
        membersCalledThroughPointers(dll);
        staticMemberWith64BitValues(dll);
        EXPECT(FreeLibrary(dll));
    }
    RemoveVectoredExceptionHandler(handler);
}

} // namespace abi
