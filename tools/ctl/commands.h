// The connection that one tavmsctl invocation (or session) opens, and the
// subcommands that run on it.
#ifndef TAVMSCTL_COMMANDS_H
#define TAVMSCTL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

#include "TavMsAccess.h"
#include "progress.h"

namespace tavctl {

struct Options {
    std::string x = "127.77.0.1";
    std::string y = "127.77.0.2";
    std::string mode = "0/0";  // connectType/maintenanceType
    int reqConnectType = 1;
    std::string timeouts = "5,5,30,30";
    std::string accountFile;
    std::string clientGuid;
    bool json = false;
    std::string progress = "auto";
};

class Session {
public:
    explicit Session(const Options &options);
    ~Session();
    // Connects unless connected; returns an exit status.
    int open(bool show);
    int close();
    TAV::MTL::TavMsAccess &access() { return *access_; }
    const Options &options() const { return options_; }
    bool json() const { return options_.json; }
    Progress::Mode progressMode() const { return Progress::parseMode(options_.progress); }

private:
    int prepare(std::string &error);

    Options options_;
    std::unique_ptr<TAV::MTL::TavMsAccess> access_;
    bool connected_ = false;
    unsigned char connectType_ = 0;
    unsigned char maintenanceType_ = 0;
    in_addr addresses_[2];
    TAV::R01::App::TAVMTLTUNEPARAM tune_{};
    TAV::R01::App::_TavAccountInfo account_{};
};

// A subcommand's work, run once the command line has been parsed.
using Action = std::function<int(Session &)>;

// Adds every subcommand to `app`; the one chosen stores its work in `action`.
void addCommands(CLI::App &app, Action &action);

} // namespace tavctl

#endif
