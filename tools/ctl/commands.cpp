#include "commands.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "codes.h"
#include "output.h"

namespace tavctl {

using namespace TAV::R01::App;

namespace {

bool parseAddress(const std::string &text, in_addr &out) {
    in_addr network;
    if (inet_pton(AF_INET, text.c_str(), &network) != 1) {
        return false;
    }
    // The library takes addresses as numbers in host order.
    out.s_addr = ntohl(network.s_addr);
    return true;
}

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

_GUID randomGuid() {
    std::random_device random;
    _GUID g;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&g);
    for (size_t i = 0; i < sizeof g; ++i) {
        bytes[i] = (unsigned char)random();
    }
    return g;
}

std::string guidText(const _GUID &g) {
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseTimeouts(const std::string &text, TAVMTLTUNEPARAM &t) {
    unsigned v[4];
    char extra;
    int n = sscanf(text.c_str(), "%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &extra);
    if (n == 1) {
        v[1] = v[2] = v[3] = v[0];
    } else if (n != 4) {
        return false;
    }
    t = TAVMTLTUNEPARAM{v[0], v[1], v[2], v[3]};
    return true;
}

bool parseMode(const std::string &text, unsigned char &connectType,
               unsigned char &maintenanceType) {
    unsigned c, m;
    char extra;
    if (sscanf(text.c_str(), "%u/%u%c", &c, &m, &extra) != 2 || c > 255 || m > 255) {
        return false;
    }
    connectType = (unsigned char)c;
    maintenanceType = (unsigned char)m;
    return true;
}

std::string hex32(int v) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", unsigned(v));
    return text;
}

// A record goes to `out` when a file is named, else into the report.
int emit(Session &s, Report &r, const std::string &key, const void *data, size_t size,
         const std::string &out) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (out.empty()) {
        r.record(key, bytes, size);
        return kExitOk;
    }
    std::string error;
    if (!writeFile(out, bytes, size, error)) {
        return problem(s.json(), error, kExitFile);
    }
    r.text(key + "File", out);
    return kExitOk;
}

// Fills a record from a file, or puts `text` at its start when no file
// is given (handy for names).
bool recordFrom(Session &s, const std::string &file, const std::string &text,
                uint8_t *out, size_t size, int &status) {
    std::string error;
    memset(out, 0, size);
    if (!file.empty()) {
        if (!readRecord(file, size, out, error)) {
            status = problem(s.json(), error, kExitFile);
            return false;
        }
    } else {
        memcpy(out, text.data(), std::min(text.size(), size - 1));
    }
    return true;
}

void sideCodes(Report &r, const TAV::ErrCode *codes) {
    r.code("sideX", codes[0].code);
    r.code("sideY", codes[1].code);
}

} // namespace

Session::Session(const Options &options) : options_(options) {}

Session::~Session() {
    if (connected_) {
        TAV::ErrCode err;
        access_->disconnect(err);
    }
}

int Session::prepare(std::string &error) {
    _GUID guid = randomGuid();
    if (!options_.clientGuid.empty() && !parseGuid(options_.clientGuid, guid)) {
        error = "--client-guid: not a GUID: " + options_.clientGuid;
        return kExitUsage;
    }
    if (!parseAddress(options_.x, addresses_[0]) || !parseAddress(options_.y, addresses_[1])) {
        error = "--x/--y: not IPv4 addresses: " + options_.x + ", " + options_.y;
        return kExitUsage;
    }
    if (!parseMode(options_.mode, connectType_, maintenanceType_)) {
        error = "--mode: expected connectType/maintenanceType, as 0/0: " + options_.mode;
        return kExitUsage;
    }
    if (!parseTimeouts(options_.timeouts, tune_)) {
        error = "--timeouts: expected S,R,DS,DR or one number: " + options_.timeouts;
        return kExitUsage;
    }
    const char defaultAccount[] = "tavmsctl";
    memset(&account_, 0, sizeof account_);
    memcpy(account_.bytes, defaultAccount, sizeof defaultAccount);
    if (!options_.accountFile.empty() &&
        !readRecord(options_.accountFile, sizeof account_, account_.bytes, error)) {
        return kExitFile;
    }
    access_.reset(new TAV::MTL::TavMsAccess(guid));
    return kExitOk;
}

int Session::open(bool show) {
    if (connected_) {
        return kExitOk;
    }
    std::string error;
    int status = access_ ? kExitOk : prepare(error);
    if (status != kExitOk) {
        return problem(json(), error, status);
    }
    int side = -1, clientWord = 0, connectStatus = 0, tailWord = 0;
    int pcStatus[2] = {0, 0};
    TAV::ErrCode err;
    if (access_->connect(connectType_, maintenanceType_, addresses_,
                         options_.reqConnectType, tune_, account_, side, clientWord,
                         connectStatus, tailWord, pcStatus, err) != 0) {
        return callFailed(json(), "connect", err.code);
    }
    connected_ = true;
    if (show) {
        Report r("connect");
        r.text("side", side == 0 ? "X" : "Y");
        r.text("address", side == 0 ? options_.x : options_.y);
        r.text("pcStatusX", hex32(pcStatus[0]));
        r.text("pcStatusY", hex32(pcStatus[1]));
        r.number("clientWord", clientWord);
        r.number("tailWord", tailWord);
        r.number("connectStatus", connectStatus);
        r.print(json());
    }
    return kExitOk;
}

int Session::close() {
    if (!connected_) {
        return kExitOk;
    }
    connected_ = false;
    TAV::ErrCode err;
    if (access_->disconnect(err) != 0) {
        return callFailed(json(), "disconnect", err.code);
    }
    return kExitOk;
}

namespace {

int configGet(Session &s, const std::string &out) {
    _TavConfig config;
    int word = 0, cs = 0;
    TAV::ErrCode err;
    if (s.access().getConfig(config, word, cs, err) != 0) {
        return callFailed(s.json(), "getConfig", err.code);
    }
    Report r("config get");
    r.number("configWord", word);
    int status = emit(s, r, "config", config.bytes, sizeof config, out);
    r.print(s.json());
    return status;
}

int configSet(Session &s, const std::string &in, unsigned configByte, int configMode) {
    _TavConfig config;
    int status = kExitOk;
    if (!recordFrom(s, in, "", config.bytes, sizeof config, status)) {
        return status;
    }
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().setConfig(config, (unsigned char)configByte, configMode, flag, cs, codes,
                             err) != 0) {
        return callFailed(s.json(), "setConfig", err.code);
    }
    Report r("config set");
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print(s.json());
    return kExitOk;
}

template <typename Record, typename Call>
int readOne(Session &s, const char *command, const char *call, const std::string &out,
            Call get) {
    Record record;
    int cs = 0;
    TAV::ErrCode err;
    if (get(s.access(), record, cs, err) != 0) {
        return callFailed(s.json(), call, err.code);
    }
    Report r(command);
    int status = emit(s, r, "data", record.bytes, sizeof record, out);
    r.print(s.json());
    return status;
}

int domainGet(Session &s, const std::string &out) {
    bool flag = false;
    _TavCurrentDomain domains[2];
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().getCurrentDomain(flag, domains, cs, codes, err) != 0) {
        return callFailed(s.json(), "getCurrentDomain", err.code);
    }
    Report r("domain get");
    r.flag("flag", flag);
    sideCodes(r, codes);
    int status = emit(s, r, "domains", domains, sizeof domains, out);
    r.print(s.json());
    return status;
}

int domainSet(Session &s, const std::string &in, const std::string &name) {
    _TavDomain domain;
    int status = kExitOk;
    if (!recordFrom(s, in, name, domain.bytes, sizeof domain, status)) {
        return status;
    }
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().setDomain(domain, flag, codes, cs, err) != 0) {
        return callFailed(s.json(), "setDomain", err.code);
    }
    Report r("domain set");
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print(s.json());
    return kExitOk;
}

int operation(Session &s, const std::string &in, const std::string &text) {
    _TavOperation op;
    int status = kExitOk;
    if (!recordFrom(s, in, text, op.bytes, sizeof op, status)) {
        return status;
    }
    int cs = 0;
    TAV::ErrCode err;
    if (s.access().requestOperation(op, cs, err) != 0) {
        return callFailed(s.json(), "requestOperation", err.code);
    }
    Report r("operation");
    r.number("connectStatus", cs);
    r.print(s.json());
    return kExitOk;
}

// The text at the start of a record, for listing names.
std::string leadingText(const unsigned char *p, size_t max) {
    size_t n = strnlen(reinterpret_cast<const char *>(p), max);
    return std::string(reinterpret_cast<const char *>(p), n);
}

template <typename Record>
int listRecords(Session &s, Report &r, const char *noun, Record *records, int count,
                const std::string &out) {
    r.number("count", count);
    int status = kExitOk;
    if (!out.empty()) {
        status = emit(s, r, noun, records, sizeof(Record) * size_t(count), out);
    } else {
        for (int i = 0; i < count; ++i) {
            std::string key = std::string(noun) + "[" + std::to_string(i) + "] " +
                              leadingText(records[i].bytes, 32);
            r.record(key, records[i].bytes, sizeof(Record));
        }
    }
    void *buffer = records;
    TAV::ErrCode err;
    s.access().freeData(&buffer, err);
    r.print(s.json());
    return status;
}

int accounts(Session &s, int selector, const std::string &name, int value,
             const std::string &out) {
    int count = 0, cs = 0;
    _TavAccount *records = nullptr;
    TAV::ErrCode err;
    int rc = s.access().getAccounts(selector, name.c_str(), value, count, &records, cs, err);
    if (rc != 0) {
        if (records) {
            void *buffer = records;
            TAV::ErrCode ignored;
            s.access().freeData(&buffer, ignored);
        }
        return callFailed(s.json(), "getAccounts", err.code);
    }
    Report r("accounts");
    return listRecords(s, r, "account", records, count, out);
}

int groups(Session &s, const std::string &out) {
    int count = 0, cs = 0;
    _TavGroup *records = nullptr;
    TAV::ErrCode err;
    if (s.access().getAllGroups(count, &records, cs, err) != 0) {
        if (records) {
            void *buffer = records;
            TAV::ErrCode ignored;
            s.access().freeData(&buffer, ignored);
        }
        return callFailed(s.json(), "getAllGroups", err.code);
    }
    Report r("groups");
    return listRecords(s, r, "group", records, count, out);
}

int accountSet(Session &s, int kind, const std::string &in, const std::string &name) {
    _TavAccount account;
    int status = kExitOk;
    if (!recordFrom(s, in, name, account.bytes, sizeof account, status)) {
        return status;
    }
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().setAccount(kind, flag, account, codes, cs, err) != 0) {
        return callFailed(s.json(), "setAccount", err.code);
    }
    Report r("account-set");
    r.flag("flag", flag);
    sideCodes(r, codes);
    r.print(s.json());
    return kExitOk;
}

// Estimates the whole transfer from the parts so far, chunks being of
// equal size but the last.
uint64_t estimate(uint64_t done, const _TavDivideRequestStatus &st) {
    if (st.lastPartNo <= st.partNo) {
        return done;
    }
    return done + st.size * uint64_t(st.lastPartNo - st.partNo);
}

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
        bool flag = false;
        TAV::ErrCode codes[2];
        return a.nextSaveServerLog(id, flag, st, word, chunk, codes, cs, e);
    },
    [](TAV::MTL::TavMsAccess &a, _GUID id, int &cs, TAV::ErrCode &e) {
        return a.cancelSaveServerLog(id, cs, e);
    }};

int download(Session &s, const Download &kind, const std::string &out, unsigned cancelAfter) {
    _GUID id;
    int cs = 0;
    TAV::ErrCode err;
    if (kind.start(s.access(), id, cs, err) != 0) {
        return callFailed(s.json(), kind.startName, err.code);
    }
    FILE *file = fopen(out.c_str(), "wb");
    if (!file) {
        return problem(s.json(), out + ": " + strerror(errno), kExitFile);
    }
    Progress progress(kind.command, s.progressMode());
    uint64_t done = 0;
    unsigned parts = 0;
    bool cancelled = false;
    int word = 0;
    for (;;) {
        _TavDivideRequestStatus st{};
        void *chunk = nullptr;
        int rc = kind.next(s.access(), id, st, word, &chunk, cs, err);
        bool written = rc != 0 || !chunk || fwrite(chunk, 1, size_t(st.size), file) == st.size;
        if (chunk) {
            TAV::ErrCode ignored;
            s.access().freeData(&chunk, ignored);
        }
        if (rc != 0 || !written) {
            fclose(file);
            return rc != 0 ? callFailed(s.json(), kind.nextName, err.code)
                           : problem(s.json(), out + ": write error", kExitFile);
        }
        done += st.size;
        ++parts;
        progress.update(done, estimate(done, st));
        if (st.partNo >= st.lastPartNo) {
            break;
        }
        if (cancelAfter && parts >= cancelAfter) {
            if (kind.cancel(s.access(), id, cs, err) != 0) {
                fclose(file);
                return callFailed(s.json(), kind.cancelName, err.code);
            }
            cancelled = true;
            break;
        }
    }
    bool closed = fclose(file) == 0;
    progress.finish(done);
    if (!closed) {
        return problem(s.json(), out + ": write error", kExitFile);
    }
    Report r(kind.command);
    r.text("transfer", guidText(id));
    r.text("file", out);
    r.number("bytes", (long long)done);
    r.number("parts", parts);
    r.number("word", word);
    r.flag("cancelled", cancelled);
    r.print(s.json());
    return kExitOk;
}

int restore(Session &s, const std::string &in, size_t chunkSize, unsigned cancelAfter) {
    Bytes data;
    std::string error;
    if (!readFile(in, data, error)) {
        return problem(s.json(), error, kExitFile);
    }
    _GUID id;
    int cs = 0;
    TAV::ErrCode err;
    if (s.access().startRestoreGuestOS(id, cs, err) != 0) {
        return callFailed(s.json(), "startRestoreGuestOS", err.code);
    }
    chunkSize = chunkSize ? chunkSize : 1;
    unsigned parts = unsigned(std::max<size_t>(1, (data.size() + chunkSize - 1) / chunkSize));
    static const uint8_t kNothing = 0;  // the chunk pointer of an empty image
    Progress progress("restore", s.progressMode());
    uint64_t done = 0;
    int word = 0;
    bool cancelled = false;
    for (unsigned part = 1; part <= parts; ++part) {
        size_t size = std::min(chunkSize, data.size() - size_t(done));
        _TavDivideRequestStatus st{size, part, parts};
        const void *chunk = data.empty() ? &kNothing : &data[size_t(done)];
        if (s.access().nextRestoreGuestOS(id, st, word, done, data.size(), chunk, cs, err) != 0) {
            return callFailed(s.json(), "nextRestoreGuestOS", err.code);
        }
        done += size;
        progress.update(done, data.size());
        if (cancelAfter && part >= cancelAfter && part < parts) {
            if (s.access().cancelRestoreGuestOS(id, cs, err) != 0) {
                return callFailed(s.json(), "cancelRestoreGuestOS", err.code);
            }
            cancelled = true;
            break;
        }
    }
    progress.finish(done);
    Report r("restore");
    r.text("transfer", guidText(id));
    r.text("file", in);
    r.number("bytes", (long long)done);
    r.number("parts", parts);
    r.number("word", word);
    r.flag("cancelled", cancelled);
    r.print(s.json());
    return kExitOk;
}

int reconnect(Session &s) {
    int side = -1, clientWord = 0, cs = 0, tailWord = 0;
    TAV::ErrCode err;
    if (s.access().reconnect(side, clientWord, cs, tailWord, err) != 0) {
        return callFailed(s.json(), "reconnect", err.code);
    }
    Report r("reconnect");
    r.text("side", side == 0 ? "X" : "Y");
    r.number("clientWord", clientWord);
    r.number("tailWord", tailWord);
    r.number("connectStatus", cs);
    r.print(s.json());
    return kExitOk;
}

// Wraps work that needs the connection.
Action connected(std::function<int(Session &)> work) {
    return [work](Session &s) {
        int status = s.open(false);
        return status != kExitOk ? status : work(s);
    };
}

struct Args {
    std::string in, out, name, text;
    int selector = 0, value = 0, kind = 0, configMode = 0;
    unsigned configByte = 0, cancelAfter = 0;
    size_t chunk = 1048576;
};

} // namespace

void addCommands(CLI::App &app, Action &action) {
    auto a = std::make_shared<Args>();
    auto on = [&action](CLI::App *sub, Action work) {
        sub->callback([&action, work] { action = work; });
    };

    on(app.add_subcommand("connect", "connect, show the side chosen and the PC statuses"),
       [](Session &s) { return s.open(true); });
    on(app.add_subcommand("disconnect", "end the connection"), [](Session &s) {
        int status = s.close();
        if (status == kExitOk) Report("disconnect").print(s.json());
        return status;
    });
    on(app.add_subcommand("reconnect", "connect, then reconnect with the same arguments"),
       connected(reconnect));

    CLI::App *config = app.add_subcommand("config", "read or write the configuration");
    config->require_subcommand(1);
    CLI::App *get = config->add_subcommand("get", "getConfig");
    get->add_option("--out,-o", a->out, "write the 1584-byte record to this file");
    on(get, connected([a](Session &s) { return configGet(s, a->out); }));
    CLI::App *set = config->add_subcommand("set", "setConfig");
    set->add_option("--in,-i", a->in, "the 1584-byte record")->required();
    set->add_option("--byte", a->configByte, "the configuration byte")->check(CLI::Range(0, 255));
    set->add_option("--config-mode", a->configMode, "the configuration mode, 0 or 1");
    on(set, connected([a](Session &s) { return configSet(s, a->in, a->configByte, a->configMode); }));

    CLI::App *display = app.add_subcommand("display", "getDisplayData");
    display->add_option("--out,-o", a->out, "write the record to this file");
    on(display, connected([a](Session &s) {
           return readOne<_TavDisplayData>(s, "display", "getDisplayData", a->out,
               [](TAV::MTL::TavMsAccess &x, _TavDisplayData &d, int &cs, TAV::ErrCode &e) {
                   return x.getDisplayData(d, cs, e);
               });
       }));
    CLI::App *ping = app.add_subcommand("ping", "getPingResult");
    ping->add_option("--out,-o", a->out, "write the record to this file");
    on(ping, connected([a](Session &s) {
           return readOne<_TavPingResult>(s, "ping", "getPingResult", a->out,
               [](TAV::MTL::TavMsAccess &x, _TavPingResult &d, int &cs, TAV::ErrCode &e) {
                   return x.getPingResult(d, cs, e);
               });
       }));

    CLI::App *domain = app.add_subcommand("domain", "read or set the domain");
    domain->require_subcommand(1);
    CLI::App *dget = domain->add_subcommand("get", "getCurrentDomain");
    dget->add_option("--out,-o", a->out, "write both 264-byte records to this file");
    on(dget, connected([a](Session &s) { return domainGet(s, a->out); }));
    CLI::App *dset = domain->add_subcommand("set", "setDomain");
    dset->add_option("--in,-i", a->in, "the 268-byte record");
    dset->add_option("--name", a->name, "or: a record holding this text");
    on(dset, connected([a](Session &s) { return domainSet(s, a->in, a->name); }));

    CLI::App *op = app.add_subcommand("operation", "requestOperation");
    op->add_option("--in,-i", a->in, "the 180-byte record");
    op->add_option("--text", a->text, "or: a record holding this text");
    on(op, connected([a](Session &s) { return operation(s, a->in, a->text); }));

    CLI::App *acc = app.add_subcommand("accounts", "getAccounts");
    acc->add_option("--selector", a->selector, "0 all, 1 by name");
    acc->add_option("--name", a->name, "account name (first 20 characters)");
    acc->add_option("--value", a->value, "with selector 1: 1 exact, 2 prefix");
    acc->add_option("--out,-o", a->out, "write the records to this file");
    on(acc, connected([a](Session &s) { return accounts(s, a->selector, a->name, a->value, a->out); }));

    CLI::App *grp = app.add_subcommand("groups", "getAllGroups");
    grp->add_option("--out,-o", a->out, "write the records to this file");
    on(grp, connected([a](Session &s) { return groups(s, a->out); }));

    CLI::App *aset = app.add_subcommand("account-set", "setAccount");
    aset->add_option("--kind", a->kind, "1 add, 2 modify, 3 delete, 4 add or replace")->required();
    aset->add_option("--in,-i", a->in, "the 328-byte record");
    aset->add_option("--name", a->name, "or: a record holding this name");
    on(aset, connected([a](Session &s) { return accountSet(s, a->kind, a->in, a->name); }));

    CLI::App *backup = app.add_subcommand("backup", "back up the guest OS image into a file");
    backup->add_option("--out,-o", a->out, "the file to write")->required();
    backup->add_option("--cancel-after", a->cancelAfter, "cancel after this many parts");
    on(backup, connected([a](Session &s) { return download(s, kBackup, a->out, a->cancelAfter); }));

    CLI::App *rest = app.add_subcommand("restore", "restore a guest OS image from a file");
    rest->add_option("--in,-i", a->in, "the file to send")->required();
    rest->add_option("--chunk", a->chunk, "bytes per part")->check(CLI::Range(size_t(1), size_t(1) << 30));
    rest->add_option("--cancel-after", a->cancelAfter, "cancel after this many parts");
    on(rest, connected([a](Session &s) { return restore(s, a->in, a->chunk, a->cancelAfter); }));

    CLI::App *log = app.add_subcommand("log", "save the server log into a file");
    log->add_option("--out,-o", a->out, "the file to write")->required();
    log->add_option("--cancel-after", a->cancelAfter, "cancel after this many parts");
    on(log, connected([a](Session &s) { return download(s, kLog, a->out, a->cancelAfter); }));
}

} // namespace tavctl
