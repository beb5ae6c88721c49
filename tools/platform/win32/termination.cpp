#include "termination.h"

#include <windows.h>
#include <signal.h>

#include "wine_linux.h"

namespace tavtools {

namespace {
// Windows ends the process as soon as a close, logoff or shutdown handler
// returns (and after about five seconds regardless), so the handler gives
// the program that long to stop; the program's exit ends the wait sooner.
constexpr DWORD kStopGraceMs = 4500;

BOOL WINAPI onConsoleEnd(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT &&
        event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;  // Ctrl-C and Ctrl-Break reach the C runtime's SIGINT
    }
    raise(SIGINT);
    Sleep(kStopGraceMs);
    return TRUE;
}

// Wine (8.0 here) leaves SIGTERM at the kernel's default action: the
// process dies at once and no Windows code of it runs, so no console event
// ever tells it. SIGINT, on the other hand, Wine turns into CTRL_C_EVENT.
// So under Wine the simulator asks Linux itself, through the i386 system
// call gate, to answer SIGTERM by sending the process SIGINT. The handler
// runs outside anything Windows knows of and makes only raw system calls.
// This holds for 32-bit Wine, where the process is a 32-bit Linux process.
using wine::kGetPid;
using wine::kKill;
using wine::kSigaction;
using wine::kSigreturn;
using wine::linuxCall;
using wine::underWine;
constexpr int kLinuxSigInt = 2;
constexpr int kLinuxSigTerm = 15;
// An rt frame, the one rt_sigreturn unwinds (without SA_SIGINFO the i386
// kernel builds the older frame of sigreturn).
constexpr unsigned long kLinuxSaSiginfo = 0x00000004;
constexpr unsigned long kLinuxSaRestorer = 0x04000000;
// On the alternate stack Wine gives every thread, as Wine's own handlers
// run: a Windows thread's stack grows through guard pages, which the kernel
// cannot write a signal frame into.
constexpr unsigned long kLinuxSaOnStack = 0x08000000;

// SIGINT stays blocked while this runs, so that Wine's own handler takes
// it once this one has returned, in the context SIGTERM interrupted, as it
// takes any other SIGINT, rather than nested in this one.
void onLinuxTerm(int) { linuxCall(kKill, linuxCall(kGetPid), kLinuxSigInt); }

// The kernel returns from the handler through this, as libc's restorer
// does; the stack then holds the signal frame, so no prologue may run.
__attribute__((naked)) void linuxSigreturn() {
    asm volatile("movl $173, %eax\n\t"
                 "int $0x80");
}
static_assert(kSigreturn == 173, "linuxSigreturn hard-codes rt_sigreturn");

struct LinuxSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask[2];
};

} // namespace

void interruptOnTermination() {
    SetConsoleCtrlHandler(onConsoleEnd, TRUE);
    if (underWine() && sizeof(void *) == 4) {
        LinuxSigaction action = {onLinuxTerm, kLinuxSaSiginfo | kLinuxSaRestorer | kLinuxSaOnStack,
                                 linuxSigreturn,
                                 {1ul << (kLinuxSigInt - 1), 0}};
        linuxCall(kSigaction, kLinuxSigTerm, reinterpret_cast<long>(&action), 0,
                  sizeof action.mask);
    }
}

} // namespace tavtools
