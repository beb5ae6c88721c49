// The connection that one tavmsctl invocation (or session) opens, and the
// subcommands that run on it.
#ifndef TAVMSCTL_COMMANDS_H
#define TAVMSCTL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TavMsAccess.h"
#include "output.h"
#include "progress.h"
#include "usage.h"

namespace tavctl {

struct Options {
    std::string x = "127.77.0.1";
    std::string y = "127.77.0.2";
    std::string mode = "0/0";  // connectType/maintenanceType
    int reqConnectType = 1;
    std::vector<unsigned> timeouts = {5, 5, 30, 30};
    std::string accountFile;
    std::string clientGuid;
    bool json = false;
    bool dump = false;
    std::string progress = "auto";
};

// Adds the options that choose the pair and the connection, with every
// value checked by the parser.
void addConnectionOptions(CLI::App &app, Options &options);
// Checks that span several options (two different sides, one or four
// deadlines); empty when they hold, else the message for the user.
std::string checkConnectionOptions(const Options &options);

class Session {
public:
    explicit Session(const Options &options);
    ~Session();
    // Connects unless connected; returns an exit status and reports a
    // failure itself.
    int connect();
    // The connect subcommand: connects and shows what the pair reported.
    int showConnect();
    // The disconnect subcommand: a failure when there is no connection.
    int disconnect();
    // Ends the invocation's connection, if any.
    int close();
    TAV::MTL::TavMsAccess &access() { return *access_; }
    Output &output() { return output_; }
    Progress::Mode progressMode() const { return Progress::parseMode(options_.progress); }

private:
    int prepare();
    bool usesSide(int side) const;
    std::string sidesTried() const;
    std::string sidesProbed(Json &sides) const;

    Options options_;
    Output output_;
    std::unique_ptr<TAV::MTL::TavMsAccess> access_;
    bool connected_ = false;
    unsigned char connectType_ = 0;
    unsigned char maintenanceType_ = 0;
    in_addr addresses_[2];
    TAV::R01::App::TAVMTLTUNEPARAM tune_{};
    TAV::R01::App::_TavAccountInfo account_{};
    int side_ = -1, clientWord_ = 0, connectStatus_ = 0, tailWord_ = 0;
    int pcStatus_[2] = {0, 0};
};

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
// file the work writes, if any.
struct Action {
    std::string command;
    std::function<int(Session &)> work;
    std::function<Refusal(const PendingFiles &)> check = nullptr;
    std::string writes = "";
};

// Runs the action's checks, reporting a refusal, then its work.
int perform(const Action &action, Session &session);

// Adds every subcommand to `app`; the one chosen stores its work in `action`.
void addCommands(CLI::App &app, Action &action);

} // namespace tavctl

#endif
