// Registering the library's event source "TavManagementTool" in the
// Application log, as an installer does: the key that tells Event Viewer
// which file holds the message table of the source's records. Only Windows
// has such a key; elsewhere every change is refused as unsupported.
#pragma once

#include <string>

namespace tavmtl {

// The source's key, under HKEY_LOCAL_MACHINE.
inline constexpr char kEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TavManagementTool";

// The outcome of a change of the source's key; `message` says what failed,
// for the user, and is empty when the change was made. `keyExisted` says
// whether the source was registered before the change.
struct EventSourceChange {
    enum Status { done, noRights, failed, unsupported } status;
    std::string message;
    bool keyExisted = false;
};

// Writes EventMessageFile (the DLL at `messageFile`, a full path) and
// TypesSupported (error and information records) under the source's key,
// creating it when missing. Needs the right to write under HKEY_LOCAL_MACHINE.
EventSourceChange registerEventSource(const std::string &messageFile);

// Removes the source's key; done also when there was none, with
// `keyExisted` false.
EventSourceChange unregisterEventSource();

// The full path of the libTavMtlComm.dll that this process has loaded, the
// file to register; empty when it has none.
std::string loadedLibraryPath();

}  // namespace tavmtl
