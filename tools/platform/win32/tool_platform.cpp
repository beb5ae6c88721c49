#include "tool_platform.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "interrupt_state.h"
#include "wine_linux.h"

namespace tavtools {

bool replaceFile(const std::string &from, const std::string &to, std::string &error) {
    // rename() on Windows refuses to replace an existing file.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    error = to + ": cannot replace (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
}

namespace {
// A handle that only asks about the file: no access to its data, any
// sharing, and directories opened too. Symbolic links are followed.
HANDLE openToAsk(const std::string &path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
} // namespace

PathKind pathKind(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return PathKind::kNothing;
        }
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return PathKind::kDirectory;
    }
    // Devices such as NUL have attributes like a file's, and Wine gives
    // none for the Unix devices and FIFOs it opens; only the handle tells
    // them apart. A name that has attributes but cannot even be asked
    // about (CON without a console) is no file to replace either.
    HANDLE handle = openToAsk(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return attributes == INVALID_FILE_ATTRIBUTES ? PathKind::kNothing : PathKind::kOther;
    }
    DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_DISK ? PathKind::kRegularFile : PathKind::kOther;
}

std::string resolveLinks(const std::string &path) {
    HANDLE handle = openToAsk(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return path;
    }
    char buffer[MAX_PATH + 8];
    DWORD length = GetFileType(handle) == FILE_TYPE_DISK
                       ? GetFinalPathNameByHandleA(handle, buffer, sizeof buffer, 0)
                       : 0;
    CloseHandle(handle);
    if (length == 0 || length >= sizeof buffer) {
        return path;
    }
    // The final path comes as \\?\C:\...; the drive form is the one every
    // call takes.
    std::string resolved(buffer, length);
    const std::string longPrefix = "\\\\?\\";
    bool drive = resolved.size() > 6 && resolved.compare(0, 4, longPrefix) == 0 &&
                 resolved[5] == ':';
    return drive ? resolved.substr(4) : resolved;
}

// A new file takes its access rules from the folder it is made in (the
// inherited ACL), as the file it replaces did: no owner or mode to carry.
FILE *createReplacement(const std::string &path, const std::string &) {
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    FILE *file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (!file && fd >= 0) {
        int reason = errno;
        _close(fd);
        DeleteFileA(path.c_str());
        errno = reason;
    }
    return file;
}

bool bytesLeftInFile(FILE *file, unsigned long long &left) {
    int fd = _fileno(file);
    struct _stati64 st;
    long long at = _telli64(fd);
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK ||
        _fstati64(fd, &st) != 0 || at < 0 || at > st.st_size) {
        return false;
    }
    left = static_cast<unsigned long long>(st.st_size - at);
    return true;
}

// The C runtime's tmpfile() makes its file in the root of the drive, which
// a user may not write in; the user's temporary folder is the place.
FILE *scratchFile() {
    char folder[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > sizeof folder || !GetTempFileNameA(folder, "tav", 0, name)) {
        errno = EACCES;
        return nullptr;
    }
    // Deleted by the system when its last handle closes, the program's
    // end included.
    int fd = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT);
    FILE *file = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (!file) {
        int reason = errno;
        if (fd >= 0) {
            _close(fd);
        }
        DeleteFileA(name);
        errno = reason;
    }
    return file;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
// Wine's console sizes its window once, from the terminal it starts on,
// and never follows a resize of that terminal; Linux knows the terminal's
// width now. Unix descriptor 2 of the process is still the terminal Wine
// was started on. 0 when it is no terminal, or off Wine.
int linuxTerminalColumns() {
    static const bool wine = wine::underWine() && sizeof(void *) == 4;
    if (!wine) {
        return 0;
    }
    constexpr long kTiocgwinsz = 0x5413;
    unsigned short size[4] = {0, 0, 0, 0};  // rows, columns, pixels across, down
    long result = wine::linuxCall(wine::kIoctl, 2, kTiocgwinsz, reinterpret_cast<long>(size));
    return result == 0 ? size[1] : 0;
}
} // namespace

int stderrColumns() {
    if (int columns = linuxTerminalColumns()) {
        return columns;
    }
    return stderrLineColumns();
}

int stderrLineColumns() {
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
bool writeStderr(const std::string &text) {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    size_t written = 0;
    while (written < text.size()) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + written, DWORD(text.size() - written), &n, nullptr) ||
            n == 0) {
            DWORD error = GetLastError();
            errno = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC
                    : error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA     ? EPIPE
                                                                               : EBADF;
            return false;
        }
        written += n;
    }
    return true;
}

// A stream the caller closed has no handle, and the C runtime fails every
// write to it; no handle the program opens can take its place.
void openClosedStandardStreams() {}

void setBinary(FILE *stream) { _setmode(_fileno(stream), _O_BINARY); }

namespace {
// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    InterruptExit exit;
    if (interruptEndsProcess(exit)) {
        if (exit.removePath) {
            DeleteFileA(exit.removePath);
        }
        DWORD written = 0;
        if (exit.length > 0) {
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), exit.text, DWORD(exit.length), &written,
                      nullptr);
        }
        ExitProcess(130);
    }
    return TRUE;
}
} // namespace

void installInterruptHandler() { SetConsoleCtrlHandler(onControl, TRUE); }

struct tm localTime(time_t seconds) {
    struct tm local;
    localtime_s(&local, &seconds);
    return local;
}

} // namespace tavtools
