// The event source needs no registration outside Windows: the library
// writes its reports to syslog, which takes any source name as it is.
#include "event_source.h"

namespace tavmtl {
namespace {

EventSourceChange refused() {
    return {EventSourceChange::unsupported,
            "the event source is registered on Windows only; here the library writes to "
            "syslog under \"TavManagementTool\", which needs no registration"};
}

}  // namespace

EventSourceChange registerEventSource(const std::string &) { return refused(); }

EventSourceChange unregisterEventSource() { return refused(); }

std::string loadedLibraryPath() { return {}; }

}  // namespace tavmtl
