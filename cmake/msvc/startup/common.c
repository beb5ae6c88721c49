/* Start-up shared by programs and DLLs of the msvc flavour.
 *
 * Microsoft's compiler front end leaves C++ static initialisation to the C
 * runtime's start-up objects: the compiler puts a pointer to each module's
 * initialiser into the section .CRT$XCU, the linker sorts the .CRT$X*
 * pieces by name, and the start-up code calls everything between the
 * markers .CRT$XCA and .CRT$XCZ. Wine provides the C runtime DLL but not
 * those objects, so this file is the part of them the flavour needs: the
 * markers, the initialiser run, and a module-local exit table behind
 * atexit (the compiler registers the destructors of static objects with
 * atexit, and a DLL must run its own when it is unloaded, not at process
 * exit).
 */
#include <corecrt_startup.h>

#include "startup.h"

/* The ucrtbase entry that runs a range of initialisers, skipping nulls (the
 * linker may pad between the pieces). */
_ACRTIMP void __cdecl _initterm(_PVFV *first, _PVFV *last);

#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) static _PVFV initialisersBegin[1] = {0};
__declspec(allocate(".CRT$XCZ")) static _PVFV initialisersEnd[1] = {0};

/* Referenced by every object that uses floating point. */
int _fltused = 0x9875;

static _onexit_table_t exitTable;

int __cdecl atexit(_PVFV function) {
    return _register_onexit_function(&exitTable, (_onexit_t)function) == 0 ? 0 : -1;
}

int tavmtlStartModule(void) {
    if (_initialize_onexit_table(&exitTable) != 0) {
        return -1;
    }
    _initterm(initialisersBegin, initialisersEnd);
    return 0;
}

void __cdecl tavmtlStopModule(void) { _execute_onexit_table(&exitTable); }
