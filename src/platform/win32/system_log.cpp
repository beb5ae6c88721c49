// The system-log client of the Win32 backend: event records to the
// Application event log, trace lines to the debugger output.
#include <winsock2.h>
#include <windows.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

void eventReport(unsigned short type, unsigned short category,
                 unsigned long eventId, const char *line) {
    HANDLE source = RegisterEventSourceA(nullptr, "TavManagementTool");
    if (source == nullptr) {
        return;
    }
    const char *strings[1] = {line};
    ReportEventA(source, type, category, eventId, nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

// An event record is written without waiting for anyone: no budget to keep.
void reportBudgetReset() {}

void traceOutput(const char *line) { OutputDebugStringA(line); }

} // namespace backend
} // namespace platform
} // namespace tavms
