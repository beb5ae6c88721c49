/* What code compiled with stack cookies (/GS) and control flow guard needs
 * from the C runtime, which Microsoft's start-up objects would supply.
 *
 * A protected function stores __security_cookie, mixed with its stack
 * pointer, between its locals and its return address, and before it
 * returns hands the mixed value back to __security_check_cookie. A buffer
 * overrun that reaches the return address has changed the stored value on
 * its way, so the check sees a wrong cookie and ends the process before
 * the function returns into whatever the overrun wrote.
 *
 * An image is linked with its own copy of this file: the program and each
 * DLL have a cookie of their own.
 */
#include <stdint.h>
#include <windows.h>

#include "startup.h"

/* The value the image is linked with. Windows' loader (and Wine's)
 * recognises it through the load configuration and replaces it with a
 * random one before the image's entry point runs; an image whose cookie
 * still has it is one the loader did not initialise. */
#define DEFAULT_SECURITY_COOKIE 0xBB40E64Eu

uintptr_t __security_cookie = DEFAULT_SECURITY_COOKIE;

/* The load configuration points the loader at the cookie; nothing else in
 * an image refers to it, so every image that uses this file takes it. */
#pragma comment(linker, "/include:__load_config_used")

/* What a process knows only about itself: its and its thread's ids, the
 * time and the performance counter at this moment, and where the loader
 * put its stack. */
__attribute__((no_stack_protector)) static uintptr_t processUniqueValue(void) {
    FILETIME now;
    LARGE_INTEGER counter;
    GetSystemTimeAsFileTime(&now);
    QueryPerformanceCounter(&counter);
    uintptr_t value = now.dwLowDateTime ^ now.dwHighDateTime;
    value ^= GetCurrentProcessId();
    value ^= GetCurrentThreadId();
    value ^= counter.LowPart ^ (uintptr_t)counter.HighPart;
    value ^= (uintptr_t)&value;
    return value;
}

/* Runs before any protected function, and must not be one: the cookie a
 * protected frame stored would no longer match when the frame returned. */
__attribute__((no_stack_protector)) void __cdecl __security_init_cookie(void) {
    if (__security_cookie != DEFAULT_SECURITY_COOKIE && (__security_cookie & 0xFFFF0000u) != 0) {
        return;
    }
    uintptr_t cookie = processUniqueValue();
    if (cookie == DEFAULT_SECURITY_COOKIE) {
        cookie++;
    }
    /* A cookie with a zero high half leaves an overrun only 16 bits to
     * guess. */
    if ((cookie & 0xFFFF0000u) == 0) {
        cookie |= (cookie | 0x4711u) << 16;
    }
    __security_cookie = cookie;
}

/* The cookie check has failed: the stack is not to be trusted, so nothing
 * of the process may run any more (no exception handler, no atexit list,
 * no DLL unload). __fastfail ends the process at once, reported as a stack
 * buffer overrun; where the processor or system lacks it, the process ends
 * itself with the same status. */
__attribute__((no_stack_protector)) __declspec(noreturn) void __cdecl __report_gsfailure(void) {
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;) {
        __debugbreak();
    }
}

/* Called with the frame's stored cookie in ecx (on i386, __fastcall). */
__attribute__((no_stack_protector)) void __fastcall __security_check_cookie(uintptr_t cookie) {
    if (cookie != __security_cookie) {
        __report_gsfailure();
    }
}

/* Every indirect call of code built with control flow guard first calls
 * through this pointer with the target in ecx, and then calls the target
 * in ecx: the check must keep ecx. A system that enforces the guard
 * replaces the pointer at load with its own check of the target against
 * the image's table of valid targets; elsewhere the check is this one,
 * which accepts every target. The pointer is read-only data, so a
 * program cannot redirect it; the loader lifts the protection to set it. */
__attribute__((naked)) static void __fastcall acceptEveryCallTarget(
    __attribute__((unused)) uintptr_t target) {
    __asm__("retl");
}

#pragma section(".00cfg", read)
__declspec(allocate(".00cfg")) void(__fastcall *const __guard_check_icall_fptr)(uintptr_t) =
    acceptEveryCallTarget;
