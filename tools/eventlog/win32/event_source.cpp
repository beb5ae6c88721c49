// The event source's key in the registry, written with the registry API.
#include "event_source.h"

#include <windows.h>

namespace tavmtl {
namespace {

// The library writes error and information records only.
const DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_INFORMATION_TYPE;

// The system's text for an error code, or an empty string when it has none.
std::string systemMessage(LSTATUS status) {
    char *text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address in
    // `text`, hence the cast of a pointer to a pointer. IGNORE_INSERTS is needed because no
    // arguments are passed for placeholders such as %1.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(status), 0,
                                  reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : std::string();
    // The text has been copied by now. After a failure `text` is still null, which LocalFree
    // accepts.
    LocalFree(text);
    // System messages usually end in a full stop and a line break, which would spoil the
    // parentheses that outcome() puts around them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// Turns a registry result into an outcome; `action` names what was tried.
EventSourceChange outcome(LSTATUS status, const std::string &action) {
    // `keyExisted` keeps its default of false here; the callers set it afterwards, as only they
    // know.
    if (status == ERROR_SUCCESS) {
        return {EventSourceChange::done, ""};
    }
    const std::string where = action + " HKEY_LOCAL_MACHINE\\" + kEventSourceKey;
    if (status == ERROR_ACCESS_DENIED) {
        return {EventSourceChange::noRights,
                where + ": access denied (run as an administrator)"};
    }
    return {EventSourceChange::failed,
            where + ": error " + std::to_string(status) + " (" + systemMessage(status) + ")"};
}

}  // namespace

EventSourceChange registerEventSource(const std::string &messageFile) {
    if (messageFile.empty()) {
        return {EventSourceChange::failed,
                "no message file to register: the path of libTavMtlComm.dll is unknown"};
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Opens the key or creates it, and `disposition` tells which. On failure no handle was opened,
    // so the early return has nothing to close.
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) {
        return outcome(status, "creating");
    }
    // An expandable string, as the event log expects of this value, so that
    // an installer may also write a path such as %ProgramFiles%\...
    status = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE *>(messageFile.c_str()),
                            static_cast<DWORD>(messageFile.size() + 1));
    // The second value is written only after the first succeeded, so `status` keeps the first
    // failure. A key created above stays in place even then.
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE *>(&kTypesSupported),
                                sizeof kTypesSupported);
    }
    RegCloseKey(key);
    EventSourceChange change = outcome(status, "writing");
    change.keyExisted = disposition == REG_OPENED_EXISTING_KEY;
    return change;
}

EventSourceChange unregisterEventSource() {
    LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kEventSourceKey);
    // A missing key counts as removed, so repeating the call succeeds.
    EventSourceChange change =
        outcome(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status, "removing");
    // Read from the raw status, because the outcome no longer tells a missing key from a removed
    // one.
    change.keyExisted = status != ERROR_FILE_NOT_FOUND;
    return change;
}

std::string loadedLibraryPath() {
    // This neither loads the library nor adds a reference to it, so there is nothing to free.
    HMODULE library = GetModuleHandleA("libTavMtlComm.dll");
    if (library == nullptr) {
        return {};
    }
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(library, path, sizeof path);
    // A length equal to the buffer's size means the path was cut short; it is dropped, since it
    // would name another file.
    if (length == 0 || length == sizeof path) {
        return {};
    }
    return std::string(path, length);
}

}  // namespace tavmtl
