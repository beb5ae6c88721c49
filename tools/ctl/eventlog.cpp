// The eventlog subcommand on top of the event source's registry code.
#include "eventlog.h"

#include "event_source.h"

namespace tavctl {
namespace {

// The exit status and report of a change that was not made.
int refused(const Output &output, const tavmtl::EventSourceChange &change) {
    switch (change.status) {
    case tavmtl::EventSourceChange::noRights:
        return problem(output, "rights", change.message, kExitNoRights);
    case tavmtl::EventSourceChange::unsupported:
        // Nothing was changed, as for any other command line that cannot
        // work here.
        return problem(output, "usage", change.message, kExitUsage);
    default:
        return problem(output, "system", change.message, kExitCallFailed);
    }
}

std::string sourceKey() { return std::string("HKEY_LOCAL_MACHINE\\") + tavmtl::kEventSourceKey; }

int registerSource(Session &s) {
    // The message file is the DLL this program runs with: the installed
    // one, beside it.
    const std::string dll = tavmtl::loadedLibraryPath();
    tavmtl::EventSourceChange change = tavmtl::registerEventSource(dll);
    if (change.status != tavmtl::EventSourceChange::done) {
        return refused(s.output(), change);
    }
    Report r(s.output());
    r.text("source", "TavManagementTool");
    r.text("key", sourceKey());
    r.text("messageFile", dll);
    r.flag("wasRegistered", change.keyExisted);
    r.print();
    return kExitOk;
}

int unregisterSource(Session &s) {
    tavmtl::EventSourceChange change = tavmtl::unregisterEventSource();
    if (change.status != tavmtl::EventSourceChange::done) {
        return refused(s.output(), change);
    }
    // Nothing registered is no failure: an uninstaller may remove the
    // source whether or not it was ever registered. The report says
    // which it was.
    Report r(s.output());
    r.text("source", "TavManagementTool");
    r.text("key", sourceKey());
    r.flag("wasRegistered", change.keyExisted);
    r.flag("removed", change.keyExisted);
    r.print();
    return kExitOk;
}

} // namespace

void addEventLogCommand(CLI::App &app, Action &action) {
    CLI::App *eventlog = app.add_subcommand(
        "eventlog", "register the event source \"TavManagementTool\" for Event Viewer, or remove "
                    "it (Windows only; needs administrator rights)");
    eventlog->require_subcommand(1);
    eventlog->add_subcommand("register", "make this program's libTavMtlComm.dll the source's "
                                         "message file, so that Event Viewer shows each report "
                                         "line")
        ->callback([&action] { action = Action{"eventlog register", registerSource}; });
    eventlog->add_subcommand("unregister", "remove the source's registration (succeeds, "
                                           "with removed: false, when there is none)")
        ->callback([&action] { action = Action{"eventlog unregister", unregisterSource}; });
}

} // namespace tavctl
