#include "tool_session.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "codes.h"
#include "input.h"
#include "probe.h"

namespace tavctl {

using namespace TAV::R01::App;

namespace {

constexpr unsigned short kServerPort = 34485;

// How long the tool's own probe of the sides may take after a failed
// connect: a side that answers at all does so at once on a working
// network, and the user has already waited for the library.
constexpr int kProbeBoundMs = 3000;

std::string hex32(int v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

const char *sideName(int side) { return side == 0 ? "X" : "Y"; }

// The words a connect and a reconnect both get back from the server.
void putServerWords(Report &r, int clientWord, int tailWord, int connectStatus) {
    r.number("clientWord", clientWord);
    r.number("tailWord", tailWord);
    r.number("connectStatus", connectStatus);
}

} // namespace

Session::Session(const Options &options) : options_(options) {
    output_.json = options.json;
    output_.dump = options.dump;
    output_.quiet = options.quiet;
    output_.verbose = options.verbose;
}

Progress::Mode Session::progressMode() const {
    // Quiet silences the bar a terminal would get, not one asked for.
    if (options_.quiet && options_.progress == "auto") {
        return Progress::kNone;
    }
    return Progress::parseMode(options_.progress);
}

Session::~Session() {
    if (connected_) {
        TAV::ErrCode err;
        access_->disconnect(err);
    }
}

int Session::prepare() {
    _GUID guid = randomGuid();
    if (!options_.clientGuid.empty()) {
        parseGuid(options_.clientGuid, guid);
    }
    addresses_[0].s_addr = addressValue(options_.x);
    addresses_[1].s_addr = addressValue(options_.y);
    parseMode(options_.mode, connectType_, maintenanceType_);
    std::vector<unsigned> t = options_.timeouts;
    if (t.size() == 1) {
        t.assign(4, t[0]);
    }
    tune_ = TAVMTLTUNEPARAM{t[0], t[1], t[2], t[3]};
    const char defaultAccount[] = "tavmsctl";
    memset(&account_, 0, sizeof account_);
    memcpy(account_.bytes, defaultAccount, sizeof defaultAccount);
    std::string error;
    if (!options_.accountFile.empty() &&
        !readRecord(options_.accountFile, sizeof account_, account_.bytes, error)) {
        return problem(output_, "file", error, kExitFile);
    }
    access_.reset(new TAV::MTL::TavMsAccess(guid));
    return kExitOk;
}

// Whether a connect in this mode tries side 0 (X) or 1 (Y): modes 1/0 and
// 1/1 use one side alone.
bool Session::usesSide(int side) const {
    bool oneSide = connectType_ == 1 && maintenanceType_ <= 1;
    return !oneSide || maintenanceType_ == side;
}

// The sides a connect in this mode tries, for the message of a failure.
std::string Session::sidesTried() const {
    std::string tried;
    for (int side = 0; side < 2; ++side) {
        if (usesSide(side)) {
            tried += std::string(tried.empty() ? "" : " and ") + "XY"[side] + " " +
                     (side == 0 ? options_.x : options_.y) + ":" + std::to_string(kServerPort);
        }
    }
    return "tried " + tried + " (mode " + options_.mode + ")";
}

// What a probe of each side finds once a connect has failed, in words,
// and as JSON in `sides`.
std::string Session::sidesProbed(Json &sides) const {
    std::vector<SideReach> found = probeSides(
        {{addresses_[0].s_addr, usesSide(0)}, {addresses_[1].s_addr, usesSide(1)}}, kServerPort,
        kProbeBoundMs);
    std::string words = "mode " + options_.mode + ":";
    for (int side = 0; side < 2; ++side) {
        const std::string name(1, "XY"[side]);
        const std::string &address = side == 0 ? options_.x : options_.y;
        words += std::string(side ? "," : "") + " " + name + " " + address + ":" +
                 std::to_string(kServerPort) + " " + reachWords(found[side], kProbeBoundMs);
        Json entry{{"address", address},
                   {"port", kServerPort},
                   {"reach", reachName(found[side].reach)}};
        if (!found[side].reason.empty()) {
            entry["reason"] = found[side].reason;
        }
        sides[name] = entry;
    }
    return words;
}

// What a failed connect's message adds: a refused login, what each side
// did when no side could be reached, else the sides tried.
std::string Session::connectFailure(const TAV::ErrCode &err, Json &more) const {
    if (connectStatus_ == 1) {
        return "the server refused the login; " + sidesTried();
    }
    if (err.code == kConnectFailed) {
        return sidesProbed(more["sides"]);
    }
    return sidesTried();
}

int Session::connect() {
    if (connected_) {
        return kExitOk;
    }
    int status = access_ ? kExitOk : prepare();
    if (status != kExitOk) {
        return status;
    }
    TAV::ErrCode err;
    say(output_, "connecting: " + sidesTried().substr(sizeof "tried " - 1));
    if (access_->connect(connectType_, maintenanceType_, addresses_, options_.reqConnectType,
                         tune_, account_, side_, clientWord_, connectStatus_, tailWord_,
                         pcStatus_, err) != 0) {
        Json more = Json::object();
        std::string detail = connectFailure(err, more);
        return callFailed(output_, "connect", err.code, Stage::kConnect, detail, more);
    }
    connected_ = true;
    say(output_, std::string("connected: side ") + sideName(side_) + " " +
                     (side_ == 0 ? options_.x : options_.y) + " chosen");
    return kExitOk;
}

int Session::showConnect() {
    int status = connect();
    if (status != kExitOk) {
        return status;
    }
    Report r(output_);
    r.text("side", sideName(side_));
    r.text("address", side_ == 0 ? options_.x : options_.y);
    r.text("pcStatusX", hex32(pcStatus_[0]));
    r.text("pcStatusY", hex32(pcStatus_[1]));
    putServerWords(r, clientWord_, tailWord_, connectStatus_);
    r.print();
    return kExitOk;
}

int Session::showReconnect() {
    int status = connect();
    if (status != kExitOk) return status;
    int side = -1, clientWord = 0, cs = 0, tailWord = 0;
    TAV::ErrCode err;
    if (access_->reconnect(side, clientWord, cs, tailWord, err) != 0) {
        return callFailed(output_, "reconnect", err.code, Stage::kConnect);
    }
    Report r(output_);
    r.text("side", sideName(side));
    putServerWords(r, clientWord, tailWord, cs);
    r.print();
    return kExitOk;
}

int Session::disconnect() {
    if (!connected_) {
        return problem(output_, "state", "disconnect: not connected", kExitCallFailed);
    }
    int status = close();
    if (status == kExitOk) {
        Report(output_).print();
    }
    return status;
}

int Session::close() {
    if (!connected_) {
        return kExitOk;
    }
    connected_ = false;
    TAV::ErrCode err;
    if (access_->disconnect(err) != 0) {
        return callFailed(output_, "disconnect", err.code, Stage::kRequest);
    }
    return kExitOk;
}

int Session::requestFailed(const char *call, const TAV::ErrCode &err) {
    return callFailed(output_, call, err.code, Stage::kRequest);
}

void Session::release(void *buffer) {
    if (buffer) {
        TAV::ErrCode ignored;
        access_->freeData(&buffer, ignored);
    }
}

} // namespace tavctl
