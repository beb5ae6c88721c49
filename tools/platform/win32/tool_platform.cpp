#include "tool_platform.h"

#include <windows.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

namespace tavtools {

bool replaceFile(const std::string &from, const std::string &to, std::string &error) {
    // rename() on Windows refuses to replace an existing file.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    error = to + ": cannot replace (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// Wine's console accepts ENABLE_VIRTUAL_TERMINAL_PROCESSING and still
// shows the escapes as text, and consoles before Windows 10 have no such
// mode; a carriage return and spaces redraw a line on every console alike.
bool stderrTakesEscapes() { return false; }

// The C library's stderr has no buffer, and mingw's printf hands it one
// character at a time: a console redraws after each of them.
void writeStderr(const std::string &text) {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    size_t written = 0;
    while (written < text.size()) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + written, DWORD(text.size() - written), &n, nullptr) ||
            n == 0) {
            return;  // nowhere to report it: stderr is what failed
        }
        written += n;
    }
}

namespace {
volatile LONG gInterrupted = 0;
volatile LONG gArmed = 0;
char gCleanupPath[4096];

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (!gArmed || gInterrupted) {
        if (gCleanupPath[0]) {
            DeleteFileA(gCleanupPath);
        }
        ExitProcess(130);
    }
    InterlockedExchange(&gInterrupted, 1);
    return TRUE;
}
} // namespace

void installInterruptHandler() { SetConsoleCtrlHandler(onControl, TRUE); }

void removeOnInterrupt(const char *path) {
    // The handler may run between any two of these stores, so the path
    // goes in behind an empty first byte and becomes visible whole with
    // that byte. A path too long for the buffer is not kept: cut short, it
    // would name another file.
    gCleanupPath[0] = '\0';
    MemoryBarrier();
    size_t length = path ? strlen(path) : 0;
    if (length == 0 || length >= sizeof gCleanupPath) {
        return;
    }
    memcpy(gCleanupPath + 1, path + 1, length);
    MemoryBarrier();
    gCleanupPath[0] = path[0];
}

void armInterrupts(const char *cleanupPath) {
    removeOnInterrupt(cleanupPath);
    InterlockedExchange(&gInterrupted, 0);
    InterlockedExchange(&gArmed, 1);
}

void disarmInterrupts() {
    InterlockedExchange(&gArmed, 0);
    gCleanupPath[0] = '\0';
}

bool interrupted() { return gInterrupted != 0; }

struct tm localTime(time_t seconds) {
    struct tm local;
    localtime_s(&local, &seconds);
    return local;
}

} // namespace tavtools
