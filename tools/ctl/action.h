// A subcommand as the command line chose it: its work, the checks it makes
// before it sends anything, and the file it writes.
#ifndef TAVMSCTL_ACTION_H
#define TAVMSCTL_ACTION_H

#include <functional>
#include <set>
#include <string>

#include "report.h"
#include "tool_session.h"

namespace tavctl {

// Why a command would stop before it sends anything: what problem()
// reports, as its kind, message and exit status.
struct Refusal {
    std::string kind;
    std::string message;
    int status = kExitOk;
    explicit operator bool() const { return status != kExitOk; }
};

// Files that earlier lines of a session write: an input among them cannot
// be checked before the session starts and is read when its line runs.
class PendingFiles {
public:
    void add(const std::string &path);
    bool contains(const std::string &path) const;

private:
    std::set<std::string> paths_;
};

// A subcommand's work, run once the command line has been parsed, and the
// name it reports under. `check`, when set, makes every check the work
// makes before it sends anything, without connecting, so that a session
// can check all of its lines before the first one runs. `writes` is the
// file the work writes, if any, and `reads` the one it reads.
struct Action {
    std::string command;
    std::function<int(Session &)> work;
    std::function<Refusal(const PendingFiles &)> check = nullptr;
    std::string writes = "";
    std::string reads = "";  // the --in file, if any
};

// An action that writes its data to stdout reports on stderr.
void directReports(const Action &action, Output &output);

// Runs the action's checks, reporting a refusal, then its work.
int perform(const Action &action, Session &session);

} // namespace tavctl

#endif
