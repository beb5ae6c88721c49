// The connection that one tavmsctl invocation (or session) opens, and the
// subcommands that work on the connection itself.
#ifndef TAVMSCTL_TOOL_SESSION_H
#define TAVMSCTL_TOOL_SESSION_H

#include <memory>
#include <string>

#include "TavMsAccess.h"
#include "arguments.h"
#include "progress.h"
#include "report.h"

namespace tavctl {

class Session {
public:
    explicit Session(const Options &options);
    ~Session();
    // Connects unless connected; returns an exit status and reports a
    // failure itself.
    int connect();
    // The connect subcommand: connects and shows what the pair reported.
    int showConnect();
    // The reconnect subcommand: connects, then drops and re-establishes
    // the connection and shows what the server reported again.
    int showReconnect();
    // The disconnect subcommand: a failure when there is no connection.
    int disconnect();
    // Ends the invocation's connection, if any.
    int close();
    TAV::MTL::TavMsAccess &access() { return *access_; }
    Output &output() { return output_; }
    Progress::Mode progressMode() const;
    // Reports a request that failed after the tool had sent it; returns
    // the exit status.
    int requestFailed(const char *call, const TAV::ErrCode &err);
    // Gives a buffer the library handed out back to it; null is nothing.
    void release(void *buffer);

private:
    int prepare();
    bool usesSide(int side) const;
    std::string sidesTried() const;
    std::string sidesProbed(Json &sides) const;
    std::string connectFailure(const TAV::ErrCode &err, Json &more) const;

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

} // namespace tavctl

#endif
