/*
 * Builds the command tree and does the work behind it. Parsing fills one shared set of option
 * values and stores an Action; perform() later runs that action's check and then its work on a
 * Session. A command prepares its files first, then connects through the session, makes its
 * library call and prints a Report once that call and any writing have succeeded. The Session
 * creates the library object at the first connect and ends an open connection when it is
 * destroyed, so several commands can share one login. Work functions return exit statuses and pass
 * a failing one straight up.
 */
#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "cli_checks.h"
#include "codes.h"
#include "ipv4.h"
#include "probe.h"
#include "tool_platform.h"
#include "usage.h"

namespace tavctl {

using namespace TAV::R01::App;

namespace {

// Used for the probe and the failure messages; the library's connect call is not given a port, so
// a change here does not move the connection.
constexpr unsigned short kServerPort = 34485;

// A dotted quad already checked by the parser, as the library wants it:
// a number in host order, read by the same parser that checked it.
uint32_t addressValue(const std::string &text) {
    uint32_t value = 0;
    tavtools::parseIPv4(text, value);
    return value;
}

// Writes `g` only after both tests pass, so on failure the caller's value stands. sscanf stops
// after the eleventh field and accepts fewer digits than a field's width, which is why the length
// must be 36 as well: 32 digits and 4 dashes.
bool parseGuid(const std::string &text, _GUID &g) {
    unsigned d1, d2, d3, b[8];
    int n = sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3,
                   &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != 11 || text.size() != 36) {
        return false;
    }
    g.Data1 = d1;
    g.Data2 = (unsigned short)d2;
    g.Data3 = (unsigned short)d3;
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = (unsigned char)b[i];
    }
    return true;
}

// Each byte comes from the random device, so the bits that standard GUIDs reserve for version and
// variant are random too.
_GUID randomGuid() {
    std::random_device random;
    _GUID g;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&g);
    for (size_t i = 0; i < sizeof g; ++i) {
        bytes[i] = (unsigned char)random();
    }
    return g;
}

// Uses the layout parseGuid() reads, in lower case. The 36 characters and the zero fit the 40
// bytes.
std::string guidText(const _GUID &g) {
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// connectType 0 or 1, maintenanceType 0 to 3, as "C/M".
bool parseMode(const std::string &text, unsigned char &connectType,
               unsigned char &maintenanceType) {
    // The length is tested first, which makes the three indexes valid. "1/2" passes and gives
    // connectType 1 and maintenanceType 2; on a refusal both outputs keep their old values.
    if (text.size() != 3 || text[1] != '/' || text[0] < '0' || text[0] > '1' || text[2] < '0' ||
        text[2] > '3') {
        return false;
    }
    connectType = (unsigned char)(text[0] - '0');
    maintenanceType = (unsigned char)(text[2] - '0');
    return true;
}

// The value is printed as its unsigned bit pattern, so -1 reads 0xffffffff and the width stays at
// eight digits.
std::string hex32(int v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

// Where a command's record goes: a file opened before anything is sent,
// or the report.
struct RecordOut {
    // Filled by --out. While it is empty, `file` is never opened and the record goes into the
    // report instead.
    std::string path;
    OutputFile file;
};

// Called before connect(), so a destination that cannot be opened costs no login. Without a path
// it succeeds and does nothing, which spares callers a case of their own.
int openOutput(Session &s, RecordOut &out) {
    std::string error;
    if (!out.path.empty() && !out.file.open(out.path, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    return kExitOk;
}

// Ends what openOutput() began. With a path, the report gets the key with "File" added and the
// path as its value, so "config" becomes "configFile"; without one, the bytes themselves go under
// the key. On failure the problem has been reported already and the caller must not print `r`.
int emit(Session &s, Report &r, const std::string &key, const void *data, size_t size,
         RecordOut &out) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (out.path.empty()) {
        r.record(key, bytes, size);
        return kExitOk;
    }
    std::string error;
    // The commit is reached only after a complete write, so a partly written record is not put in
    // place.
    if (!out.file.write(bytes, size, error) || !out.file.commit(error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    r.text(key + "File", out.path);
    return kExitOk;
}

// Fills a record from a file, or puts `text` at its start when no file
// is given (handy for names).
int recordFrom(Session &s, const std::string &file, const std::string &text, uint8_t *out,
               size_t size) {
    std::string error;
    // Cleared before anything is copied, so the bytes behind a short text are zero.
    memset(out, 0, size);
    if (!file.empty()) {
        if (!readRecord(file, size, out, error)) {
            return problem(s.output(), "file", error, kExitFile);
        }
    } else {
        // At most size - 1 bytes are copied, so the last byte stays zero and the text is
        // terminated whatever its length. A 6-byte name in a 268-byte record leaves 262 zeros.
        memcpy(out, text.data(), std::min(text.size(), size - 1));
    }
    return kExitOk;
}

// An --in file that exists and is no directory, unless an earlier line of
// the session writes it. The check reads only regular files beyond that:
// what it read from a FIFO or a device would be missing when the line runs.
Refusal inputProblem(const std::string &file, const PendingFiles &pending, bool &readable) {
    // Set before the early returns: `readable` turns true only for an existing regular file, and
    // the callers open nothing otherwise. An empty Refusal means no objection, not that the file
    // was looked at.
    readable = false;
    if (file.empty() || pending.contains(file)) {
        return {};
    }
    // A validator takes its text by reference and may change it, so it works on a copy.
    std::string name = file;
    std::string wrong = existingFile()(name);
    if (!wrong.empty()) {
        return {"usage", "--in: " + wrong, kExitUsage};
    }
    std::error_code ignored;
    // This overload reports trouble through the error code instead of throwing, and then yields
    // false, so the file is left for the time when the line runs.
    readable = std::filesystem::is_regular_file(file, ignored);
    return {};
}

// The checks recordFrom() makes, without keeping the record: the file can
// be read and holds no more than one record.
Refusal recordSourceProblem(const std::string &file, size_t size, const PendingFiles &pending) {
    // With --name or --text in use, `file` is empty and the check ends at once. Passing here is no
    // promise for later: recordFrom() reads the file again when the line runs and reports its own
    // failure.
    bool readable = false;
    Refusal refusal = inputProblem(file, pending, readable);
    if (refusal || !readable) {
        return refusal;
    }
    Bytes scratch(size);
    std::string error;
    if (!readRecord(file, size, scratch.data(), error)) {
        return {"file", error, kExitFile};
    }
    return {};
}

// A file sent whole (a restore image) is checked for being readable only;
// it is read when its line runs.
Refusal readableProblem(const std::string &file, const PendingFiles &pending) {
    bool readable = false;
    Refusal refusal = inputProblem(file, pending, readable);
    if (refusal || !readable) {
        return refusal;
    }
    // Opening is the whole test; none of the content is read here, so the size of the image does
    // not matter.
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) {
        return {"file", file + ": " + strerror(errno), kExitFile};
    }
    fclose(f);
    return {};
}

// Names sit at the start of account and group records, zero-terminated,
// within the 32 bytes that `accounts` and `groups` list.
constexpr size_t kNameField = 32;

// A text option that fills the start of a record, zero-terminated: at
// most `most` bytes, so that the zero fits too.
struct TextField {
    // Leaves out the terminating zero: a field of 32 bytes gives 31.
    size_t most;
    const char *what;  // what the text is, for the help
    const char *why;   // completes "at most N bytes ...", for the message
};

// The pair keeps the first 264 bytes of the 268-byte domain record as its
// current domain, which `domain get` reads back: the name and its zero
// must fit there.
const TextField kDomainName = {sizeof(_TavCurrentDomain) - 1, "domain name",
                               "fit the 264 bytes the pair keeps as its domain, with the "
                               "terminating zero"};
// The limit follows the struct, here 180 - 1 = 179 bytes, but the size named in the message is
// plain text and has to be changed along with it.
const TextField kOperationText = {sizeof(_TavOperation) - 1, "text",
                                  "fit the 180-byte operation record with the terminating zero"};
const TextField kAccountName = {kNameField - 1, "account name",
                                "fit the 32-byte name field of the account record with the "
                                "terminating zero"};
// The library sends at most the first 20 bytes of the name of a lookup.
constexpr size_t kLookupName = 20;

// For calls made on a connection that already stands. Failures of connect and reconnect go to
// callFailed() with Stage::kConnect instead.
int failed(Session &s, const char *call, const TAV::ErrCode &err) {
    return callFailed(s.output(), call, err.code, Stage::kRequest);
}

// Index 0 is X and index 1 is Y, the same order as the addresses and PC statuses of a Session.
void sideCodes(Report &r, const TAV::ErrCode *codes) {
    r.code("sideX", codes[0].code);
    r.code("sideY", codes[1].code);
}

// Buffers the library handed out go back through its own freeData(). A null pointer is skipped,
// and an error from freeing is dropped so that it cannot replace the result being reported. The
// caller's own pointer is not cleared, so it must not be used afterwards.
void release(Session &s, void *buffer) {
    if (buffer) {
        TAV::ErrCode ignored;
        s.access().freeData(&buffer, ignored);
    }
}

} // namespace

// CLI11 keeps references to the fields of `o`, so it must outlive the parse. The defaults shown in
// the help are the values `o` holds at this moment. TakeLast lets a repeated --x or --y replace
// the earlier one instead of being an error.
void addConnectionOptions(CLI::App &app, Options &o) {
    app.add_option("--x", o.x, "the X side's IPv4 address")
        ->check(tavtools::strictIPv4())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
    app.add_option("--y", o.y, "the Y side's IPv4 address")
        ->check(tavtools::strictIPv4())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->capture_default_str();
    app.add_option("--mode", o.mode,
                   "connectType/maintenanceType: 0/0 both sides, 1/0 X alone, 1/1 Y alone, "
                   "1/2 the side that answers first, 1/3 as 0/0")
        ->check(CLI::Validator(
            [](std::string &text) {
                // Only the verdict counts here: the two numbers are dropped, and prepare() parses
                // the same text again with the same function. An empty string tells CLI11 that the
                // value is accepted.
                unsigned char c, m;
                return parseMode(text, c, m)
                           ? std::string()
                           : "'" + text + "' is not C/M with C 0 or 1 and M 0 to 3";
            },
            "C/M"))
        ->capture_default_str();
    app.add_option("--req-connect-type", o.reqConnectType, "passed to the server at login")
        ->check(wholeNumber(1, 2))
        ->capture_default_str();
    // The deadlines come as one argument split at the commas. Without allow_extra_args(false) an
    // option bound to a vector would go on collecting words that follow it. Each element is
    // checked for its range here; how many there are is checked in checkConnectionOptions().
    app.add_option("--timeouts", o.timeouts,
                   "deadlines in seconds: send,recv,dividedSend,dividedRecv (or one for all)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(wholeNumber(1, 86400))
        ->capture_default_str();
    // Parsing checks only that the file exists; prepare() reads it at the first connect.
    app.add_option("--account-file", o.accountFile,
                   "the 534-byte account to log in with (default: the text \"tavmsctl\")")
        ->check(existingFile());
    app.add_option("--client-guid", o.clientGuid,
                   "this client's GUID, as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (default: random)")
        ->check(CLI::Validator(
            [](std::string &text) {
                _GUID g;
                return parseGuid(text, g) ? std::string()
                                          : "'" + text + "' is not a GUID of the form "
                                                         "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
            },
            "GUID"));
    app.add_flag("--json", o.json, "print one JSON object per command on stdout");
    app.add_flag("--dump", o.dump, "show whole records as hex dumps in text output");
    app.add_option("--progress", o.progress,
                   "progress of transfers on stderr: auto (a bar on a terminal, else nothing), "
                   "bar, plain (a line at every tenth) or none")
        ->check(tavtools::oneOf({"auto", "bar", "plain", "none"}))
        ->capture_default_str();
}

// Holds the rules that span several values, which a validator for one option value cannot see. An
// empty result means the options fit together. It has to run before a Session connects, because
// prepare() relies on the number of deadlines.
std::string checkConnectionOptions(const Options &o) {
    if (o.x == o.y) {
        return "--x and --y: the two sides need different addresses (both are " + o.x + ")";
    }
    // "5" and "5,5,60,60" pass, while "5,5" is refused because it does not say which deadlines it
    // means.
    if (o.timeouts.size() != 1 && o.timeouts.size() != 4) {
        return "--timeouts: give one deadline for all or four (send,recv,dividedSend,dividedRecv)";
    }
    return "";
}

// Nothing is parsed or sent yet; the library object and the connection come with the first
// connect().
Session::Session(const Options &options) : options_(options) {
    output_.json = options.json;
    output_.dump = options.dump;
}

Session::~Session() {
    // Ends a connection that no command has closed. The error is dropped because a destructor has
    // no status to return; close() clears the flag, so a connection is not ended twice.
    if (connected_) {
        TAV::ErrCode err;
        access_->disconnect(err);
    }
}

// Turns the option texts into the forms the library takes. The parsers' results are not tested,
// since the validators have accepted the same texts before.
int Session::prepare() {
    // The random value comes first and is overwritten only when a GUID was given.
    _GUID guid = randomGuid();
    if (!options_.clientGuid.empty()) {
        parseGuid(options_.clientGuid, guid);
    }
    // s_addr holds a number in host order here, not the network order socket code usually keeps in
    // it. The probe is handed the same values, so both users must keep to that order.
    addresses_[0].s_addr = addressValue(options_.x);
    addresses_[1].s_addr = addressValue(options_.y);
    parseMode(options_.mode, connectType_, maintenanceType_);
    std::vector<unsigned> t = options_.timeouts;
    if (t.size() == 1) {
        t.assign(4, t[0]);
    }
    // Reading four elements is valid because one deadline has been spread to four and
    // checkConnectionOptions() allows no count but one or four. The order is send, recv,
    // dividedSend, dividedRecv.
    tune_ = TAVMTLTUNEPARAM{t[0], t[1], t[2], t[3]};
    const char defaultAccount[] = "tavmsctl";
    memset(&account_, 0, sizeof account_);
    // The size includes the terminating zero, so 9 bytes are copied over a record of zeros.
    memcpy(account_.bytes, defaultAccount, sizeof defaultAccount);
    std::string error;
    if (!options_.accountFile.empty() &&
        !readRecord(options_.accountFile, sizeof account_, account_.bytes, error)) {
        return problem(output_, "file", error, kExitFile);
    }
    // Created last: connect() takes a non-null access_ as the sign that preparation is done, so
    // after a failed account file the next connect prepares again from the start.
    access_.reset(new TAV::MTL::TavMsAccess(guid));
    return kExitOk;
}

// Whether a connect in this mode tries side 0 (X) or 1 (Y): modes 1/0 and
// 1/1 use one side alone.
bool Session::usesSide(int side) const {
    // In the one-side modes maintenanceType is itself the index of the side. Mode 1/1 gives false
    // for side 0 and true for side 1; in mode 1/2 oneSide is false, so both sides count.
    bool oneSide = connectType_ == 1 && maintenanceType_ <= 1;
    return !oneSide || maintenanceType_ == side;
}

// The sides a connect in this mode tries, for the message of a failure.
std::string Session::sidesTried() const {
    // The text is built from the same rule the probe uses, so a message in mode 1/0 names X alone
    // and one in mode 0/0 joins X and Y with "and".
    std::string tried;
    for (int side = 0; side < 2; ++side) {
        if (usesSide(side)) {
            tried += std::string(tried.empty() ? "" : " and ") + "XY"[side] + " " +
                     (side == 0 ? options_.x : options_.y) + ":" + std::to_string(kServerPort);
        }
    }
    return "tried " + tried + " (mode " + options_.mode + ")";
}

// How long the tool's own probe of the sides may take after a failed
// connect: a side that answers at all does so at once on a working
// network, and the user has already waited for the library.
constexpr int kProbeBoundMs = 3000;

// What a probe of each side finds once a connect has failed, in words,
// and as JSON in `sides`.
std::string Session::sidesProbed(Json &sides) const {
    // Results are read by side index, so the two targets must be listed X first. A side the mode
    // leaves out is still passed, marked false, and still gets its words and its JSON entry.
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
        // The key is present only when the probe gave a reason, so readers of the JSON must treat
        // it as optional.
        if (!found[side].reason.empty()) {
            entry["reason"] = found[side].reason;
        }
        sides[name] = entry;
    }
    return words;
}

// Commands call this without asking whether a connection stands: on an open one it returns at
// once. After close() the library object is kept, so a later connect in the same session uses the
// same client GUID.
int Session::connect() {
    if (connected_) {
        return kExitOk;
    }
    int status = access_ ? kExitOk : prepare();
    if (status != kExitOk) {
        return status;
    }
    TAV::ErrCode err;
    if (access_->connect(connectType_, maintenanceType_, addresses_, options_.reqConnectType,
                         tune_, account_, side_, clientWord_, connectStatus_, tailWord_,
                         pcStatus_, err) != 0) {
        Json more = Json::object();
        std::string detail;
        // The order of these cases matters. A refused login means that a server answered, so
        // probing would add nothing. The probe, which can take up to kProbeBoundMs, runs only for
        // kConnectFailed; other codes just list what was tried.
        if (connectStatus_ == 1) {
            detail = "the server refused the login; " + sidesTried();
        } else if (err.code == kConnectFailed) {
            // Indexing creates the "sides" entry, and the probe fills it through the reference
            // while returning the words for the text output.
            detail = sidesProbed(more["sides"]);
        } else {
            detail = sidesTried();
        }
        return callFailed(output_, "connect", err.code, Stage::kConnect, detail, more);
    }
    // Set only after success, so close() and the destructor never end a connection that was not
    // made.
    connected_ = true;
    return kExitOk;
}

// Prints what connect() stored in the members. On a session that is already connected no call is
// made, and the values of the earlier login are shown again.
int Session::showConnect() {
    int status = connect();
    if (status != kExitOk) {
        return status;
    }
    Report r(output_);
    r.text("side", side_ == 0 ? "X" : "Y");
    r.text("address", side_ == 0 ? options_.x : options_.y);
    r.text("pcStatusX", hex32(pcStatus_[0]));
    r.text("pcStatusY", hex32(pcStatus_[1]));
    r.number("clientWord", clientWord_);
    r.number("tailWord", tailWord_);
    r.number("connectStatus", connectStatus_);
    r.print();
    return kExitOk;
}

// The command a user types, unlike close(): with no connection it is an error here but a success
// there. A successful end prints a report without fields of its own.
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
    // Cleared before the call, so a disconnect that fails is not tried again by the destructor,
    // and the next command logs in anew.
    connected_ = false;
    TAV::ErrCode err;
    if (access_->disconnect(err) != 0) {
        return callFailed(output_, "disconnect", err.code, Stage::kRequest);
    }
    return kExitOk;
}

namespace {

// The pattern of the reading commands: open the output, connect, call, emit, print. Each step runs
// only if the one before succeeded, and the first failing status is returned.
int configGet(Session &s, RecordOut &out) {
    int status = openOutput(s, out);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    _TavConfig config;
    int word = 0, cs = 0;
    TAV::ErrCode err;
    if (s.access().getConfig(config, word, cs, err) != 0) {
        return failed(s, "getConfig", err);
    }
    Report r(s.output());
    r.number("configWord", word);
    // The report is printed after emit(), so a failed write shows its problem alone and no report
    // that names a missing file. The word is part of the report even when the record goes to a
    // file.
    status = emit(s, r, "config", config.bytes, sizeof config, out);
    if (status == kExitOk) r.print();
    return status;
}

int configSet(Session &s, const std::string &in, unsigned configByte, int configMode) {
    _TavConfig config;
    // The record is complete before connect(), so a bad input file is found without a login.
    int status = recordFrom(s, in, "", config.bytes, sizeof config);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    // The return value decides between failure and report. The two entries of `codes` are results
    // for each side and are shown as they are, even if they differ.
    if (s.access().setConfig(config, (unsigned char)configByte, configMode, flag, cs, codes,
                             err) != 0) {
        return failed(s, "setConfig", err);
    }
    Report r(s.output());
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print();
    return kExitOk;
}

// Serves commands that fetch one fixed-size record. `get` hides which member function is called,
// `call` is its name for the failure message, and Record must have a `bytes` member because that
// is what is emitted.
template <typename Record, typename Call>
int readOne(Session &s, const char *call, RecordOut &out, Call get) {
    int status = openOutput(s, out);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    Record record;
    int cs = 0;
    TAV::ErrCode err;
    if (get(s.access(), record, cs, err) != 0) {
        return failed(s, call, err);
    }
    Report r(s.output());
    status = emit(s, r, "data", record.bytes, sizeof record, out);
    if (status == kExitOk) r.print();
    return status;
}

int domainGet(Session &s, RecordOut &out) {
    int status = openOutput(s, out);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    bool flag = false;
    _TavCurrentDomain domains[2];
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().getCurrentDomain(flag, domains, cs, codes, err) != 0) {
        return failed(s, "getCurrentDomain", err);
    }
    Report r(s.output());
    r.flag("flag", flag);
    sideCodes(r, codes);
    // Both records go out as one block in index order, 2 * 264 = 528 bytes, so a reader splits it
    // in the middle.
    status = emit(s, r, "domains", domains, sizeof domains, out);
    if (status == kExitOk) r.print();
    return status;
}

int domainSet(Session &s, const std::string &in, const std::string &name) {
    _TavDomain domain;
    // Exactly one of `in` and `name` was given on the command line. recordFrom() prefers the file
    // and uses the name when `in` is empty.
    int status = recordFrom(s, in, name, domain.bytes, sizeof domain);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().setDomain(domain, flag, codes, cs, err) != 0) {
        return failed(s, "setDomain", err);
    }
    Report r(s.output());
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print();
    return kExitOk;
}

// The text is copied to the front of the record as typed; nothing on this side interprets it. The
// report shows the status the call filled in.
int operation(Session &s, const std::string &in, const std::string &text) {
    _TavOperation op;
    int status = recordFrom(s, in, text, op.bytes, sizeof op);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    int cs = 0;
    TAV::ErrCode err;
    if (s.access().requestOperation(op, cs, err) != 0) {
        return failed(s, "requestOperation", err);
    }
    Report r(s.output());
    r.number("connectStatus", cs);
    r.print();
    return kExitOk;
}

// Prints a list in one of two forms. With --out the records go to the file back to back, so three
// accounts of 328 bytes make 984 bytes, and the report has the count and the path. Otherwise each
// record becomes an item. The records stay the caller's to free.
template <typename Record>
int listRecords(Session &s, const char *noun, Record *records, int count, RecordOut &out) {
    Report r(s.output());
    r.number("count", count);
    int status = kExitOk;
    if (!out.path.empty()) {
        status = emit(s, r, std::string(noun) + "s", records, sizeof(Record) * size_t(count), out);
    } else {
        for (int i = 0; i < count; ++i) {
            Json entry{{"index", i}};
            // The name is looked for only in the first kNameField bytes; the complete record
            // follows as hex, so bytes behind the name are not lost.
            putText(entry, "name", records[i].bytes, kNameField);
            entry["record"] = hexString(records[i].bytes, sizeof(Record));
            std::string line = std::string(noun) + " " + std::to_string(i) + ": " +
                               printableText(records[i].bytes, kNameField);
            // --dump changes the text line alone; the JSON entry carries the whole record either
            // way.
            if (s.output().dump) {
                line += "\n" + hexDump(records[i].bytes, sizeof(Record));
            }
            r.item(std::string(noun) + "s", std::move(entry), line);
        }
    }
    if (status == kExitOk) r.print();
    return status;
}

struct AccountQuery {
    int selector = 0;
    std::string name;
    // The option accepts 1 and 2, so 0 can only mean that --value was not given. queryProblem()
    // relies on that.
    int value = 0;
};

// The options of a query that only make sense together.
Refusal queryProblem(const AccountQuery &q) {
    // "--selector 1 --name ab" without --value arrives here with value 0 and is refused, because
    // nothing says whether ab is a whole name or a prefix.
    if (q.selector == 1 && (q.value < 1 || q.value > 2)) {
        return {"usage", "accounts --selector 1: --value 1 (exact name) or 2 (prefix) is required",
                kExitUsage};
    }
    // Without this, a name given while the selector is left at 0 would be accepted under a
    // selector that lists all accounts.
    if (q.selector == 0 && (q.value != 0 || !q.name.empty())) {
        return {"usage", "accounts: --name and --value need --selector 1", kExitUsage};
    }
    return {};
}

int accounts(Session &s, const AccountQuery &q, RecordOut &out) {
    int status = openOutput(s, out);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    int count = 0, cs = 0;
    // Starts as null, so release() has nothing to do if the call fails before it hands out a list.
    _TavAccount *records = nullptr;
    TAV::ErrCode err;
    if (s.access().getAccounts(q.selector, q.name.c_str(), q.value, count, &records, cs, err) != 0) {
        release(s, records);
        return failed(s, "getAccounts", err);
    }
    // The status is kept while the records are freed: they must live until the list has been
    // written or printed, and must be freed even if that failed.
    status = listRecords(s, "account", records, count, out);
    release(s, records);
    return status;
}

int groups(Session &s, RecordOut &out) {
    int status = openOutput(s, out);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    int count = 0, cs = 0;
    _TavGroup *records = nullptr;
    TAV::ErrCode err;
    if (s.access().getAllGroups(count, &records, cs, err) != 0) {
        // As in accounts(), the list is given back on the failing path too, before the error is
        // reported.
        release(s, records);
        return failed(s, "getAllGroups", err);
    }
    status = listRecords(s, "group", records, count, out);
    release(s, records);
    return status;
}

// `kind` is passed on unchanged, and each kind sends a full account record, deletion included. A
// record built from a name has zeros everywhere behind it.
int accountSet(Session &s, int kind, const std::string &in, const std::string &name) {
    _TavAccount account;
    int status = recordFrom(s, in, name, account.bytes, sizeof account);
    if (status == kExitOk) status = s.connect();
    if (status != kExitOk) return status;
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().setAccount(kind, flag, account, codes, cs, err) != 0) {
        return failed(s, "setAccount", err);
    }
    Report r(s.output());
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print();
    return kExitOk;
}

// Estimates the whole transfer from the parts so far, chunks being of
// equal size but the last.
uint64_t estimate(uint64_t done, const _TavDivideRequestStatus &st) {
    // Besides ending the estimate at the last part, this keeps the subtraction from going below
    // zero. Before that, part 3 of 10 with 1000 bytes each and 3000 done gives 3000 + 1000 * 7 =
    // 10000.
    if (st.lastPartNo <= st.partNo) {
        return done;
    }
    return done + st.size * uint64_t(st.lastPartNo - st.partNo);
}

// Interrupts are polled between the parts of a transfer while this lives;
// outside a transfer an interrupt ends the process at once.
class InterruptScope {
public:
    // Declare it after the output file: locals are destroyed in reverse order, so interrupts are
    // disarmed before the file object goes away. The scope also covers each early return between
    // here and its end.
    explicit InterruptScope(const std::string &cleanupPath) {
        tavtools::armInterrupts(cleanupPath.c_str());
    }
    ~InterruptScope() { tavtools::disarmInterrupts(); }
};

// What differs between the kinds of download, so that download() has one loop for them. The names
// appear in failure messages. `next` returns a part through `void **`, in memory that must go back
// through release().
struct Download {
    const char *command;
    const char *startName;
    const char *nextName;
    const char *cancelName;
    int (*start)(TAV::MTL::TavMsAccess &, _GUID &, int &, TAV::ErrCode &);
    int (*next)(TAV::MTL::TavMsAccess &, _GUID, _TavDivideRequestStatus &, int &, void **,
                int &, TAV::ErrCode &);
    int (*cancel)(TAV::MTL::TavMsAccess &, _GUID, int &, TAV::ErrCode &);
};

// Lambdas without captures convert to the plain function pointers of Download. The initialisers
// are positional, so their order must follow the fields.
const Download kBackup = {
    "backup", "startBackupGuestOS", "nextBackupGuestOS", "cancelBackupGuestOS",
    [](TAV::MTL::TavMsAccess &a, _GUID &id, int &cs, TAV::ErrCode &e) {
        return a.startBackupGuestOS(id, cs, e);
    },
    [](TAV::MTL::TavMsAccess &a, _GUID id, _TavDivideRequestStatus &st, int &word,
       void **chunk, int &cs, TAV::ErrCode &e) {
        return a.nextBackupGuestOS(id, st, word, chunk, cs, e);
    },
    [](TAV::MTL::TavMsAccess &a, _GUID id, int &cs, TAV::ErrCode &e) {
        return a.cancelBackupGuestOS(id, cs, e);
    }};

const Download kLog = {
    "log", "startSaveServerLog", "nextSaveServerLog", "cancelSaveServerLog",
    [](TAV::MTL::TavMsAccess &a, _GUID &id, int &cs, TAV::ErrCode &e) {
        return a.startSaveServerLog(id, cs, e);
    },
    [](TAV::MTL::TavMsAccess &a, _GUID id, _TavDivideRequestStatus &st, int &word,
       void **chunk, int &cs, TAV::ErrCode &e) {
        // The log's call also returns a flag and a code for each side. They end here, because the
        // common signature has no place for them; the return value and `e` alone tell the loop of
        // a failure.
        bool flag = false;
        TAV::ErrCode codes[2];
        return a.nextSaveServerLog(id, flag, st, word, chunk, codes, cs, e);
    },
    [](TAV::MTL::TavMsAccess &a, _GUID id, int &cs, TAV::ErrCode &e) {
        return a.cancelSaveServerLog(id, cs, e);
    }};

// Tells the server that the transfer is abandoned after an interrupt, and
// reports the interrupt.
int abandonTransfer(Session &s, const char *command, const char *cancelName,
                    int (*cancel)(TAV::MTL::TavMsAccess &, _GUID, int &, TAV::ErrCode &),
                    const _GUID &id) {
    // The exit status is the interrupted one whether or not the cancel succeeds; a failed cancel
    // shows only in the message.
    int cs = 0;
    TAV::ErrCode err;
    bool cancelled = cancel(s.access(), id, cs, err) == 0;
    std::string message = std::string(command) + " interrupted; " +
                          (cancelled ? "the transfer was cancelled on the server"
                                     : std::string(cancelName) + " failed: " +
                                           codeName(err.code) + " " + codeHex(err.code));
    return problem(s.output(), "interrupted", message, kExitInterrupted);
}

struct TransferResult {
    uint64_t bytes = 0;
    unsigned parts = 0;
    // Handed to each call for a part, so the report shows what the last call left in it.
    int word = 0;
    // Set only by --cancel-after. An interrupted transfer returns through abandonTransfer() and
    // prints no such report.
    bool cancelled = false;
};

void reportTransfer(Session &s, const _GUID &id, const std::string &file,
                    const TransferResult &t) {
    Report r(s.output());
    r.text("transfer", guidText(id));
    r.text("file", file);
    r.number("bytes", (long long)t.bytes);
    r.number("parts", t.parts);
    r.number("word", t.word);
    r.flag("cancelled", t.cancelled);
    r.print();
}

// Opens the file before the login, then fetches parts until the server's part number reaches its
// last one. Data collects in the part file and takes its final name at the commit, so a return
// before that leaves nothing new under `out`.
int download(Session &s, const Download &kind, const std::string &out, unsigned cancelAfter) {
    OutputFile file;
    std::string error;
    if (!file.open(out, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    int status = s.connect();
    if (status != kExitOk) return status;
    // Armed only after connecting, so an interrupt during the login still ends the process at
    // once.
    InterruptScope interrupts(file.partPath());
    _GUID id;
    int cs = 0;
    TAV::ErrCode err;
    if (kind.start(s.access(), id, cs, err) != 0) {
        return failed(s, kind.startName, err);
    }
    Progress progress(kind.command, s.progressMode());
    TransferResult t;
    for (;;) {
        _TavDivideRequestStatus st{};
        void *chunk = nullptr;
        int rc = kind.next(s.access(), id, st, t.word, &chunk, cs, err);
        // The write has to happen before release(), which frees the chunk, and its result is kept
        // until rc has been examined. A successful call without a chunk counts as written, and a
        // failed call writes nothing.
        bool written = rc != 0 || !chunk || file.write(chunk, size_t(st.size), error);
        release(s, chunk);
        if (rc != 0) {
            progress.abandon();
            return failed(s, kind.nextName, err);
        }
        if (!written) {
            progress.abandon();
            // The result of this cancel is ignored: the failed write is the cause to report, and
            // its text is kept in `error`, which the call does not touch.
            kind.cancel(s.access(), id, cs, err);
            return problem(s.output(), "file", error, kExitFile);
        }
        t.bytes += st.size;
        ++t.parts;
        // Tested before the interrupt and the cancel, so a transfer whose last part has arrived is
        // completed. With --cancel-after 5 and five parts in all, nothing is cancelled.
        if (st.partNo >= st.lastPartNo) {
            break;
        }
        if (tavtools::interrupted()) {
            progress.abandon();
            return abandonTransfer(s, kind.command, kind.cancelName, kind.cancel, id);
        }
        progress.update(t.bytes, estimate(t.bytes, st));
        // 0 stands for no limit. With 2 and a transfer of five parts, two are written, the server
        // is told to cancel, and the report shows parts 2 with cancelled set.
        if (cancelAfter && t.parts >= cancelAfter) {
            if (kind.cancel(s.access(), id, cs, err) != 0) {
                progress.abandon();
                return failed(s, kind.cancelName, err);
            }
            t.cancelled = true;
            break;
        }
    }
    // A cancelled download is no backup: nothing is kept under the name.
    if (t.cancelled) {
        file.discard();
    } else if (!file.commit(error)) {
        progress.abandon();
        return problem(s.output(), "file", error, kExitFile);
    }
    progress.finish(t.bytes);
    // A cancel asked for with --cancel-after is a success: the report says so and the exit status
    // is the ordinary one.
    reportTransfer(s, id, out, t);
    return kExitOk;
}

// The whole image is read before the login, because each part sent also states the total size.
// Memory for the full file is therefore needed.
int restore(Session &s, const std::string &in, size_t chunkSize, unsigned cancelAfter) {
    Bytes data;
    std::string error;
    if (!readFile(in, data, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    int status = s.connect();
    if (status != kExitOk) return status;
    InterruptScope interrupts("");
    _GUID id;
    int cs = 0;
    TAV::ErrCode err;
    if (s.access().startRestoreGuestOS(id, cs, err) != 0) {
        return failed(s, "startRestoreGuestOS", err);
    }
    // Rounds up: 2500000 bytes in chunks of 1048576 make 3 parts, the last of 402848. An empty
    // image gives 0 here, which the maximum raises to one part of size 0. The division needs a
    // chunk size of at least 1, which the option's range ensures.
    unsigned parts = unsigned(std::max<size_t>(1, (data.size() + chunkSize - 1) / chunkSize));
    static const uint8_t kNothing = 0;  // the chunk pointer of an empty image
    Progress progress("restore", s.progressMode());
    TransferResult t;
    for (unsigned part = 1; part <= parts; ++part) {
        size_t size = std::min(chunkSize, data.size() - size_t(t.bytes));
        _TavDivideRequestStatus st{size, part, parts};
        // t.bytes is the sum of the parts sent so far and thus the offset of this one. It is
        // advanced only after the call succeeds. Indexing an empty vector is not allowed, hence
        // the separate pointer.
        const void *chunk = data.empty() ? &kNothing : &data[size_t(t.bytes)];
        if (s.access().nextRestoreGuestOS(id, st, t.word, t.bytes, data.size(), chunk, cs,
                                          err) != 0) {
            progress.abandon();
            return failed(s, "nextRestoreGuestOS", err);
        }
        t.bytes += size;
        ++t.parts;
        // As in download(), the last part ends the loop before interrupts or --cancel-after are
        // considered, since nothing is left to cancel.
        if (part == parts) {
            break;
        }
        if (tavtools::interrupted()) {
            progress.abandon();
            return abandonTransfer(s, "restore", "cancelRestoreGuestOS",
                                   [](TAV::MTL::TavMsAccess &a, _GUID g, int &c,
                                      TAV::ErrCode &e) { return a.cancelRestoreGuestOS(g, c, e); },
                                   id);
        }
        progress.update(t.bytes, data.size());
        if (cancelAfter && part >= cancelAfter) {
            if (s.access().cancelRestoreGuestOS(id, cs, err) != 0) {
                progress.abandon();
                return failed(s, "cancelRestoreGuestOS", err);
            }
            t.cancelled = true;
            break;
        }
    }
    progress.finish(t.bytes);
    reportTransfer(s, id, in, t);
    return kExitOk;
}

// Run alone it logs in first and then renews that connection; in a session that is connected it
// goes straight to the second step.
int reconnect(Session &s) {
    int status = s.connect();
    if (status != kExitOk) return status;
    int side = -1, clientWord = 0, cs = 0, tailWord = 0;
    TAV::ErrCode err;
    if (s.access().reconnect(side, clientWord, cs, tailWord, err) != 0) {
        return callFailed(s.output(), "reconnect", err.code, Stage::kConnect);
    }
    Report r(s.output());
    r.text("side", side == 0 ? "X" : "Y");
    r.number("clientWord", clientWord);
    r.number("tailWord", tailWord);
    r.number("connectStatus", cs);
    r.print();
    return kExitOk;
}

// One object serves all subcommands, each binding the fields it uses. Fields such as `in`, `name`
// and `out` are shared by several, which works because one command is chosen per parse.
struct Args {
    std::string in, name, text;
    RecordOut out;
    AccountQuery query;
    int kind = 0, configMode = 0;
    unsigned configByte = 0, cancelAfter = 0;
    size_t chunk = 1048576;
};

const char kDownloadHelp[] =
    "the file to write (as FILE.part, renamed when complete; a device or FIFO is written in "
    "place)";

// --in FILE or a record built from text (--name, --text): exactly one.
// The text goes at the start of the record, and must leave room there for
// its terminating zero.
void addRecordSource(CLI::App *sub, Args &a, const char *size, const char *textOption,
                     std::string &text, const TextField &field) {
    // Gives exactly one source by requiring one option of the group. `size` is only wording for
    // the help; the real limit is the sizeof that the command's check and work pass on, so the two
    // must agree.
    CLI::Option_group *group = sub->add_option_group("record", "where the record comes from");
    group->add_option("--in,-i", a.in, std::string("read the ") + size + "-byte record from this file");
    group->add_option(textOption, text,
                      std::string("or: a record holding this ") + field.what + " (at most " +
                          std::to_string(field.most) + " bytes)")
        ->check(atMostBytes(field.most, field.why));
    group->require_option(1);
}

} // namespace

// Only subcommands that do something get a callback; "config" and "domain" just demand one of
// their own. `app` refers to the option values and to `action`, so `action` must still exist when
// the parse runs.
void addCommands(CLI::App &app, Action &action) {
    // Shared ownership keeps the values alive in the stored Action after `app` and this function
    // are gone.
    auto a = std::make_shared<Args>();
    // Ties a subcommand to its work and, if it has one, its check. A command without a check still
    // gets the test of its --out.
    auto on = [&action, a](CLI::App *sub, std::string command,
                           std::function<int(Session &)> work,
                           std::function<Refusal(const PendingFiles &)> check = nullptr) {
        sub->callback([&action, a, command, work, check] {
            // An --out that names a directory is refused with the other
            // checks, so that a session finds it before its first line.
            const std::string out = a->out.path;
            // Holds its own copies of the path and the check, so it can run long after the parse.
            // The directory test comes first, and its refusal hides any from the command's own
            // check.
            auto checks = [out, check](const PendingFiles &pending) {
                const std::string directory = outputDirectoryProblem(out);
                if (!directory.empty()) {
                    return Refusal{"file", directory, kExitFile};
                }
                return check ? check(pending) : Refusal{};
            };
            // Parsing does no work itself: it leaves a description behind, with the output path
            // included so that a session can tell which files its earlier lines will write.
            action = Action{command, work, checks, out};
        });
    };

    on(app.add_subcommand("connect", "log in to the pair and show the side chosen and both PC statuses"),
       "connect", [](Session &s) { return s.showConnect(); });
    on(app.add_subcommand("disconnect", "end the connection of a session"), "disconnect",
       [](Session &s) { return s.disconnect(); });
    on(app.add_subcommand("reconnect", "connect, then drop and re-establish the connection, checking "
                                       "that the server still reports the same words"),
       "reconnect", reconnect);

    CLI::App *config = app.add_subcommand("config", "read or write the server's configuration record");
    config->require_subcommand(1);
    CLI::App *get = config->add_subcommand("get", "read the configuration record and its word");
    get->add_option("--out,-o", a->out.path, "write the 1584-byte record to this file");
    on(get, "config get", [a](Session &s) { return configGet(s, a->out); });
    CLI::App *set = config->add_subcommand("set", "write the configuration record");
    set->add_option("--in,-i", a->in, "the 1584-byte record (a shorter file is padded with zeros)")
        ->required();
    set->add_option("--byte", a->configByte, "the configuration byte sent with it")
        ->check(wholeNumber(0, 255))
        ->capture_default_str();
    set->add_option("--config-mode", a->configMode, "the configuration mode, 0 or 1")
        ->check(wholeNumber(0, 1))
        ->capture_default_str();
    // The check must name the same file and record size as configSet() uses, or a line could pass
    // here and fail once it runs.
    on(set, "config set",
       [a](Session &s) { return configSet(s, a->in, a->configByte, a->configMode); },
       [a](const PendingFiles &p) { return recordSourceProblem(a->in, sizeof(_TavConfig), p); });

    CLI::App *display = app.add_subcommand("display", "read the display data the pair shows operators");
    display->add_option("--out,-o", a->out.path, "write the 1376-byte record to this file");
    // The record type is named explicitly because it cannot be deduced from the lambda; the inner
    // lambda fits the member function to the signature readOne() calls.
    on(display, "display", [a](Session &s) {
        return readOne<_TavDisplayData>(s, "getDisplayData", a->out,
            [](TAV::MTL::TavMsAccess &x, _TavDisplayData &d, int &cs, TAV::ErrCode &e) {
                return x.getDisplayData(d, cs, e);
            });
    });
    CLI::App *ping = app.add_subcommand("ping", "read the result of the pair's ping checks");
    ping->add_option("--out,-o", a->out.path, "write the 6176-byte record to this file");
    on(ping, "ping", [a](Session &s) {
        return readOne<_TavPingResult>(s, "getPingResult", a->out,
            [](TAV::MTL::TavMsAccess &x, _TavPingResult &d, int &cs, TAV::ErrCode &e) {
                return x.getPingResult(d, cs, e);
            });
    });

    CLI::App *domain = app.add_subcommand("domain", "read or set the domain the pair belongs to");
    domain->require_subcommand(1);
    CLI::App *dget = domain->add_subcommand("get", "read both sides' current domain");
    dget->add_option("--out,-o", a->out.path, "write both 264-byte records to this file");
    on(dget, "domain get", [a](Session &s) { return domainGet(s, a->out); });
    CLI::App *dset = domain->add_subcommand("set", "set the domain on both sides");
    addRecordSource(dset, *a, "268", "--name", a->name, kDomainName);
    on(dset, "domain set", [a](Session &s) { return domainSet(s, a->in, a->name); },
       [a](const PendingFiles &p) { return recordSourceProblem(a->in, sizeof(_TavDomain), p); });

    CLI::App *op = app.add_subcommand("operation", "ask the pair to carry out an operation");
    addRecordSource(op, *a, "180", "--text", a->text, kOperationText);
    on(op, "operation", [a](Session &s) { return operation(s, a->in, a->text); },
       [a](const PendingFiles &p) { return recordSourceProblem(a->in, sizeof(_TavOperation), p); });

    CLI::App *acc = app.add_subcommand("accounts", "list the accounts, all or by name");
    acc->add_option("--selector", a->query.selector, "0 all accounts, 1 by name")
        ->check(wholeNumber(0, 1))
        ->capture_default_str();
    // The limit is the full 20 bytes: a lookup name is not placed in a record here, so no byte is
    // set aside for a zero.
    acc->add_option("--name", a->query.name,
                    "with --selector 1: the name, at most " + std::to_string(kLookupName) + " bytes")
        ->check(atMostBytes(kLookupName, "are sent in an account lookup"));
    acc->add_option("--value", a->query.value, "with --selector 1: 1 the exact name, 2 names starting with it")
        ->check(wholeNumber(1, 2));
    acc->add_option("--out,-o", a->out.path, "write the 328-byte records to this file");
    // The pending files are ignored because this check concerns the options alone and reads no
    // input.
    on(acc, "accounts", [a](Session &s) { return accounts(s, a->query, a->out); },
       [a](const PendingFiles &) { return queryProblem(a->query); });

    CLI::App *grp = app.add_subcommand("groups", "list the groups");
    grp->add_option("--out,-o", a->out.path, "write the 64-byte records to this file");
    on(grp, "groups", [a](Session &s) { return groups(s, a->out); });

    CLI::App *aset = app.add_subcommand("account-set", "add, change or delete an account");
    aset->add_option("--kind", a->kind, "1 add, 2 modify, 3 delete, 4 add or replace")
        ->required()
        ->check(wholeNumber(1, 4));
    addRecordSource(aset, *a, "328", "--name", a->name, kAccountName);
    on(aset, "account-set", [a](Session &s) { return accountSet(s, a->kind, a->in, a->name); },
       [a](const PendingFiles &p) { return recordSourceProblem(a->in, sizeof(_TavAccount), p); });

    CLI::App *backup = app.add_subcommand("backup", "back up the guest OS image into a file");
    // Required, unlike --out of the record commands, since a transfer has no form inside the
    // report. download() takes just the path and opens a file of its own.
    backup->add_option("--out,-o", a->out.path, kDownloadHelp)
        ->required();
    backup->add_option("--cancel-after", a->cancelAfter, "cancel the transfer after this many parts")
        ->check(wholeNumber(0, UINT32_MAX));
    on(backup, "backup",
       [a](Session &s) { return download(s, kBackup, a->out.path, a->cancelAfter); });

    CLI::App *rest = app.add_subcommand("restore", "restore the guest OS image from a file");
    rest->add_option("--in,-i", a->in, "the image file to send")->required();
    // The lower bound keeps restore() from dividing by zero; the upper one is 1 GiB per part.
    rest->add_option("--chunk", a->chunk, "bytes per part")
        ->check(wholeNumber(1, 1u << 30))
        ->capture_default_str();
    rest->add_option("--cancel-after", a->cancelAfter, "cancel the transfer after this many parts")
        ->check(wholeNumber(0, UINT32_MAX));
    // An image may have any length, so its check does not compare it with a record size.
    on(rest, "restore", [a](Session &s) { return restore(s, a->in, a->chunk, a->cancelAfter); },
       [a](const PendingFiles &p) { return readableProblem(a->in, p); });

    CLI::App *log = app.add_subcommand("log", "save the server's log into a file");
    log->add_option("--out,-o", a->out.path, kDownloadHelp)
        ->required();
    log->add_option("--cancel-after", a->cancelAfter, "cancel the transfer after this many parts")
        ->check(wholeNumber(0, UINT32_MAX));
    // Shares the loop of "backup"; kLog supplies the calls and names that differ.
    on(log, "log", [a](Session &s) { return download(s, kLog, a->out.path, a->cancelAfter); });
}

namespace {
// Names are compared as absolute paths, so that "./a.img" is "a.img".
std::string comparablePath(const std::string &path) {
    // Works on the text of the path, so the file need not exist yet. Symbolic links are not
    // followed: two names that meet only through a link count as different.
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}
} // namespace

void PendingFiles::add(const std::string &path) {
    // An empty path means that the line writes no file, so there is nothing to remember.
    if (!path.empty()) {
        paths_.insert(comparablePath(path));
    }
}

bool PendingFiles::contains(const std::string &path) const {
    return paths_.count(comparablePath(path)) != 0;
}

int perform(const Action &action, Session &s) {
    // The check runs right before the work, when files from earlier work already exist, so it is
    // given an empty set and each input has to be there now. An Action without a check counts as
    // accepted.
    Refusal refusal = action.check ? action.check(PendingFiles()) : Refusal{};
    // A refusal returns before the work has touched the session, so it causes no login.
    if (refusal) {
        return problem(s.output(), refusal.kind, refusal.message, refusal.status);
    }
    return action.work(s);
}


} // namespace tavctl
