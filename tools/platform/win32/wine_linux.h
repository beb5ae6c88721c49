// Under 32-bit Wine the process is a 32-bit Linux process, and a few
// things Wine does not pass on to Windows code (SIGTERM, the size of the
// terminal behind the console) are asked of Linux itself, through the i386
// system call gate. Nothing here runs on Windows proper.
#ifndef TAVMS_TOOLS_WINE_LINUX_H
#define TAVMS_TOOLS_WINE_LINUX_H

#include <windows.h>

namespace tavtools {
namespace wine {

// The i386 Linux system call numbers used.
enum LinuxCall : long { kIoctl = 54, kGetPid = 20, kKill = 37, kSigreturn = 173, kSigaction = 174 };

inline long linuxCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d)
                 : "memory");
    return result;
}

inline bool underWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace wine
} // namespace tavtools

#endif
