/* The entry point of a DLL: the stack cookie and static initialisers on
 * load, the module's exit table on unload, and the DLL's own DllMain, if it
 * has one, in between. A failed start-up fails the load, as Microsoft's
 * start-up does. */
#include <windows.h>

#include "startup.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

/* A DLL without a DllMain of its own gets this one: the linker takes it
 * only when no object defines DllMain. */
BOOL WINAPI tavmtlDefaultDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
#pragma comment(linker, "/alternatename:_DllMain@12=_tavmtlDefaultDllMain@12")

TAVMTL_ENTRY_POINT BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason,
                                                  LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        __security_init_cookie();
        if (tavmtlStartModule() != 0) {
            return FALSE;
        }
        if (!DllMain(instance, reason, reserved)) {
            tavmtlStopModule();
            return FALSE;
        }
        return TRUE;
    }
    BOOL result = DllMain(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH) {
        tavmtlStopModule();
    }
    return result;
}
