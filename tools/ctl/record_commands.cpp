#include "record_commands.h"

#include "text.h"

namespace tavctl {

using namespace TAV::R01::App;
using Access = TAV::MTL::TavMsAccess;

namespace {

// What a request made of both sides answers: its flag and each side's code.
void putSides(Report &r, bool flag, const TAV::ErrCode *codes) {
    r.flag("flag", flag);
    // `codes` must hold two entries, side X first.
    r.code("sideX", codes[0].code);
    r.code("sideY", codes[1].code);
}

// The report of a change made on both sides, which is all it answers.
int reportSides(Session &s, bool flag, const TAV::ErrCode *codes) {
    Report r(s.output());
    putSides(r, flag, codes);
    r.print();
    // The status is success even when the flag is false or a side's code reports trouble; a script
    // has to read those fields.
    return kExitOk;
}

// A record read on its own, with nothing else in the answer.
template <typename Record>
int readOne(Session &s, const char *call, RecordOut &out,
            int (Access::*get)(Record &, int &, TAV::ErrCode &)) {
    int status = openOutputAndConnect(s, out);
    if (status != kExitOk) return status;
    Record record;
    int cs = 0;
    TAV::ErrCode err;
    // `get` points to the library method to call, and the record type follows from its signature.
    if ((s.access().*get)(record, cs, err) != 0) {
        return s.requestFailed(call, err);
    }
    Report r(s.output());
    status = emit(s, r, "data", record.bytes, sizeof record, out);
    // Printed only if emit succeeded, so a failed one is not followed by a success report from
    // here.
    if (status == kExitOk) r.print();
    return status;
}

// A record sent to both sides, built from --in or text: `change` sends it
// and fills the flag and the sides' codes of the answer.
template <typename Record, typename Call>
int changeBothSides(Session &s, const char *call, const std::string &in, const std::string &text,
                    Call change) {
    Record record;
    int status = recordFromAndConnect(s, in, text, record.bytes, sizeof record);
    if (status != kExitOk) return status;
    bool flag = false;
    int cs = 0;
    TAV::ErrCode codes[2], err;
    // The callers pass a lambda because the library orders its arguments differently: setConfig
    // takes the status before the codes, setAccount the flag before the record.
    if (change(s.access(), record, flag, codes, cs, err) != 0) {
        return s.requestFailed(call, err);
    }
    return reportSides(s, flag, codes);
}

} // namespace

int configGet(Session &s, RecordOut &out) {
    int status = openOutputAndConnect(s, out);
    if (status != kExitOk) return status;
    _TavConfig config;
    int word = 0, cs = 0;
    TAV::ErrCode err;
    if (s.access().getConfig(config, word, cs, err) != 0) {
        return s.requestFailed("getConfig", err);
    }
    Report r(s.output());
    // Added before emit, so the word comes ahead of the record in both forms.
    r.number("configWord", word);
    status = emit(s, r, "config", config.bytes, sizeof config, out);
    if (status == kExitOk) r.print();
    return status;
}

int configSet(Session &s, const std::string &in, unsigned configByte, int configMode) {
    return changeBothSides<_TavConfig>(
        s, "setConfig", in, "",
        [=](Access &a, _TavConfig &config, bool &flag, TAV::ErrCode *codes, int &cs,
            TAV::ErrCode &e) {
            // The cast keeps the low eight bits, so the caller must hold configByte to 0 to 255;
            // 256 would be sent as 0.
            return a.setConfig(config, (unsigned char)configByte, configMode, flag, cs, codes, e);
        });
}

int displayData(Session &s, RecordOut &out) {
    return readOne(s, "getDisplayData", out, &Access::getDisplayData);
}

int pingResult(Session &s, RecordOut &out) {
    return readOne(s, "getPingResult", out, &Access::getPingResult);
}

int domainGet(Session &s, RecordOut &out) {
    int status = openOutputAndConnect(s, out);
    if (status != kExitOk) return status;
    bool flag = false;
    _TavCurrentDomain domains[2];
    int cs = 0;
    TAV::ErrCode codes[2], err;
    if (s.access().getCurrentDomain(flag, domains, cs, codes, err) != 0) {
        return s.requestFailed("getCurrentDomain", err);
    }
    Report r(s.output());
    putSides(r, flag, codes);
    // The name is what a reader wants; the records stay in JSON and --out.
    r.text("domainX", fieldText(domains[0].bytes, sizeof domains[0].bytes));
    r.text("domainY", fieldText(domains[1].bytes, sizeof domains[1].bytes));
    status = emit(s, r, "domains", domains, sizeof domains, out);
    if (status == kExitOk) r.print();
    return status;
}

int domainSet(Session &s, const std::string &in, const std::string &name) {
    return changeBothSides<_TavDomain>(
        s, "setDomain", in, name,
        [](Access &a, _TavDomain &domain, bool &flag, TAV::ErrCode *codes, int &cs,
           TAV::ErrCode &e) { return a.setDomain(domain, flag, codes, cs, e); });
}

int operation(Session &s, const std::string &in, const std::string &text) {
    _TavOperation op;
    int status = recordFromAndConnect(s, in, text, op.bytes, sizeof op);
    if (status != kExitOk) return status;
    int cs = 0;
    TAV::ErrCode err;
    if (s.access().requestOperation(op, cs, err) != 0) {
        return s.requestFailed("requestOperation", err);
    }
    Report r(s.output());
    // Here the connect status is the answer itself; the other commands receive it but do not
    // report it.
    r.number("connectStatus", cs);
    r.print();
    return kExitOk;
}

Refusal queryProblem(const AccountQuery &q) {
    // Selector 1 with value 0 or 3 is refused. An empty name is let through here.
    if (q.selector == 1 && (q.value < 1 || q.value > 2)) {
        return {"usage", "accounts --selector 1: --value 1 (exact name) or 2 (prefix) is required",
                kExitUsage};
    }
    // Selector 0 takes neither option, so a stray --value 1 is refused instead of being ignored.
    // Other selectors pass both checks.
    if (q.selector == 0 && (q.value != 0 || !q.name.empty())) {
        return {"usage", "accounts: --name and --value need --selector 1", kExitUsage};
    }
    // An empty Refusal means the query may be sent.
    return {};
}

int accounts(Session &s, const AccountQuery &q, RecordOut &out) {
    int status = openOutputAndConnect(s, out);
    if (status != kExitOk) return status;
    int count = 0, cs = 0;
    // Starts as null so that release() never receives an uninitialized pointer, even if the call
    // fails before setting it.
    _TavAccount *records = nullptr;
    TAV::ErrCode err;
    if (s.access().getAccounts(q.selector, q.name.c_str(), q.value, count, &records, cs,
                               err) != 0) {
        // The array is given back on the failure path too, since the call may have set it before
        // failing.
        s.release(records);
        return s.requestFailed("getAccounts", err);
    }
    status = listRecords(s, "account", records, sizeof(_TavAccount), count, out);
    // Released only after listRecords has read the array; its status is kept and returned
    // afterwards.
    s.release(records);
    return status;
}

int groups(Session &s, RecordOut &out) {
    int status = openOutputAndConnect(s, out);
    if (status != kExitOk) return status;
    int count = 0, cs = 0;
    _TavGroup *records = nullptr;
    TAV::ErrCode err;
    if (s.access().getAllGroups(count, &records, cs, err) != 0) {
        s.release(records);
        return s.requestFailed("getAllGroups", err);
    }
    status = listRecords(s, "group", records, sizeof(_TavGroup), count, out);
    // The same ownership as in accounts: the array goes back to the session on both paths.
    s.release(records);
    return status;
}

int accountSet(Session &s, int kind, const std::string &in, const std::string &name) {
    return changeBothSides<_TavAccount>(
        s, "setAccount", in, name,
        [kind](Access &a, _TavAccount &account, bool &flag, TAV::ErrCode *codes, int &cs,
               TAV::ErrCode &e) { return a.setAccount(kind, flag, account, codes, cs, e); });
}

} // namespace tavctl
