// The stack cookie of a program built with the msvc flavour's toolchain and
// start-up library, seen from the program:
//
//   stack_cookie_test within       fills a protected buffer to its end;
//                                  exits 0
//   stack_cookie_test overrun      writes past the buffer's end: the cookie
//                                  check must end the process before the
//                                  overrunning function returns
//   stack_cookie_test cookie       prints the cookie the process runs with
//                                  and one the start-up's initialiser makes
//
//   stack_cookie_test check-overrun  runs "overrun" as a child: it must end
//                                  with STATUS_STACK_BUFFER_OVERRUN and
//                                  print nothing after the overrun
//   stack_cookie_test check-cookie   runs "cookie" in two children: neither
//                                  cookie may be the linked value, and the
//                                  initialiser's must differ between the
//                                  processes
//
// The checks run the child themselves because Wine hands a Unix parent only
// the low byte of a Windows exit status.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

extern "C" uintptr_t __security_cookie;
extern "C" void __cdecl __security_init_cookie(void);

namespace {

// The value the image is linked with, before the loader or the start-up
// replaces it.
const uintptr_t kLinkedCookie = 0xBB40E64Eu;

const size_t kBufferSize = 16;
// Far enough past the buffer to cover the cookie and the return address
// wherever the compiler puts the buffer in the frame.
const size_t kOverrun = 64;

const char kOverrunLine[] = "overrunning the buffer\n";
// The same line as the parent reads it: the child's standard output is in
// text mode.
const char kOverrunLineRead[] = "overrunning the buffer\r\n";

// Out of line and fed through a volatile count, so the compiler can neither
// see nor drop the overrun.
__declspec(noinline) void fill(char *buffer, size_t count) {
    for (size_t at = 0; at < count; ++at) {
        buffer[at] = 'x';
    }
}

// Protected: it has an array on its stack.
__declspec(noinline) int fillOnStack(size_t count) {
    char buffer[kBufferSize];
    fill(buffer, count);
    return buffer[0];
}

int runWithin() {
    fillOnStack(kBufferSize);
    printf("filled the buffer to its end\n");
    return 0;
}

int runOverrun() {
    printf("%s", kOverrunLine);
    fflush(stdout);
    volatile size_t count = kBufferSize + kOverrun;
    fillOnStack(count);
    printf("returned after the overrun\n");
    return 0;
}

// The initialiser's own value: the linked value is put back for it to
// replace, and the process's cookie restored afterwards. Not protected
// itself, and calls nothing protected meanwhile, because every protected
// frame's stored cookie is wrong while the cookie is swapped.
__attribute__((no_stack_protector)) uintptr_t freshCookie() {
    uintptr_t running = __security_cookie;
    __security_cookie = kLinkedCookie;
    __security_init_cookie();
    uintptr_t fresh = __security_cookie;
    __security_cookie = running;
    return fresh;
}

int runCookie() {
    unsigned long running = __security_cookie;
    unsigned long fresh = freshCookie();
    printf("%08lx %08lx\n", running, fresh);
    return 0;
}

struct ChildResult {
    bool started;
    DWORD status;
    char output[512];
};

// Everything the child wrote to its standard output, until it ends.
void readAll(HANDLE from, char *output, size_t size) {
    size_t length = 0;
    DWORD got = 0;
    while (length + 1 < size &&
           ReadFile(from, output + length, DWORD(size - 1 - length), &got, nullptr) && got > 0) {
        length += got;
    }
    output[length] = '\0';
}

// Runs this program again with the one argument mode.
ChildResult runChild(const char *mode) {
    ChildResult result = {false, 0, {0}};
    char program[MAX_PATH];
    char commandLine[MAX_PATH + 32];
    GetModuleFileNameA(nullptr, program, sizeof program);
    snprintf(commandLine, sizeof commandLine, "\"%s\" %s", program, mode);
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        return result;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    result.started = CreateProcessA(program, commandLine, nullptr, nullptr, TRUE, 0, nullptr,
                                    nullptr, &startup, &child) != 0;
    CloseHandle(writeEnd);
    if (result.started) {
        readAll(readEnd, result.output, sizeof result.output);
        WaitForSingleObject(child.hProcess, INFINITE);
        GetExitCodeProcess(child.hProcess, &result.status);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(readEnd);
    return result;
}

int checkOverrun() {
    ChildResult child = runChild("overrun");
    printf("child status 0x%08lx, output \"%s\"\n", child.status, child.output);
    bool ok = child.started && child.status == STATUS_STACK_BUFFER_OVERRUN &&
              strcmp(child.output, kOverrunLineRead) == 0;
    return ok ? 0 : 1;
}

// The two cookies a "cookie" child printed: 0 = read.
int readCookies(const ChildResult &child, unsigned long cookies[2]) {
    bool read = child.started && child.status == 0 &&
                sscanf(child.output, "%lx %lx", &cookies[0], &cookies[1]) == 2;
    return read ? 0 : -1;
}

// A cookie a process may run with: not the linked value, and not one with
// only 16 bits to guess.
bool usable(unsigned long cookie) { return cookie != kLinkedCookie && (cookie >> 16) != 0; }

// The cookie a process runs with comes from the loader when it sets one and
// from the start-up's initialiser otherwise: either way it is usable. Only
// the initialiser's own value is ours to promise fresh in every process;
// the loader's is the system's (Windows' differs per process, Wine's may
// repeat under load).
int checkCookie() {
    enum { kRunning, kFresh };
    unsigned long first[2] = {0, 0};
    unsigned long second[2] = {0, 0};
    if (readCookies(runChild("cookie"), first) != 0 ||
        readCookies(runChild("cookie"), second) != 0) {
        printf("a child did not report its cookies\n");
        return 1;
    }
    printf("running cookies 0x%08lx 0x%08lx\n", first[kRunning], second[kRunning]);
    printf("fresh cookies 0x%08lx 0x%08lx\n", first[kFresh], second[kFresh]);
    bool ok = true;
    for (int kind = kRunning; kind <= kFresh; ++kind) {
        ok = ok && usable(first[kind]) && usable(second[kind]);
    }
    return ok && first[kFresh] != second[kFresh] ? 0 : 1;
}

struct Mode {
    const char *name;
    int (*run)();
};

const Mode kModes[] = {
    {"within", runWithin},         {"overrun", runOverrun},
    {"cookie", runCookie},         {"check-overrun", checkOverrun},
    {"check-cookie", checkCookie},
};

} // namespace

int main(int argc, char **argv) {
    for (const Mode &mode : kModes) {
        if (argc == 2 && strcmp(argv[1], mode.name) == 0) {
            return mode.run();
        }
    }
    fprintf(stderr, "usage: stack_cookie_test within|overrun|cookie|check-overrun|check-cookie\n");
    return 2;
}
