/* The parts of a module's start-up shared by the program and DLL entry
 * points. */
#ifndef TAVMTL_MSVC_STARTUP_H
#define TAVMTL_MSVC_STARTUP_H

/* Gives the module's stack cookie a value of this process, unless the
 * loader has; called first of all by the entry points. */
void __cdecl __security_init_cookie(void);

/* Prepares the module's exit table and runs its static initialisers;
 * 0 = done. */
int tavmtlStartModule(void);
/* Runs what the module registered with atexit, last first. */
void __cdecl tavmtlStopModule(void);

/* For the entry points, which run before the stack cookie has its value
 * and so must not store it in their frames. */
#define TAVMTL_ENTRY_POINT __attribute__((no_stack_protector))

#endif
