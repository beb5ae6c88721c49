#include "action.h"

#include <filesystem>

#include "streams.h"

namespace tavctl {

namespace {

// Names are compared as absolute paths, so that "./a.img" is "a.img".
std::string comparablePath(const std::string &path) {
    // Neither step needs the file to exist: from /w, "a/../b" becomes "/w/b".
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

} // namespace

void PendingFiles::add(const std::string &path) {
    if (!path.empty() && path != kStandardStream) {
        paths_.insert(comparablePath(path));
    }
}

bool PendingFiles::contains(const std::string &path) const {
    return paths_.count(comparablePath(path)) != 0;
}

void directReports(const Action &action, Output &output) {
    output.reportToStderr = action.writes == kStandardStream;
}

int perform(const Action &action, Session &s) {
    directReports(action, s.output());
    Refusal refusal = action.check ? action.check(PendingFiles()) : Refusal{};
    if (refusal) {
        return problem(s.output(), refusal.kind, refusal.message, refusal.status);
    }
    return action.work(s);
}

} // namespace tavctl
