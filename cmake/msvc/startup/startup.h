/* The two halves of a module's start-up, shared by the program and DLL
 * entry points. */
#ifndef TAVMTL_MSVC_STARTUP_H
#define TAVMTL_MSVC_STARTUP_H

/* Prepares the module's exit table and runs its static initialisers;
 * 0 = done. */
int tavmtlStartModule(void);
/* Runs what the module registered with atexit, last first. */
void __cdecl tavmtlStopModule(void);

#endif
