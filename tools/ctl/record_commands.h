// The subcommands that read or write one of the pair's records:
// configuration, display data, ping results, domain, operations, accounts
// and groups.
#ifndef TAVMSCTL_RECORD_COMMANDS_H
#define TAVMSCTL_RECORD_COMMANDS_H

#include <string>

#include "action.h"
#include "records.h"
#include "tool_session.h"

namespace tavctl {

int configGet(Session &s, RecordOut &out);
int configSet(Session &s, const std::string &in, unsigned configByte, int configMode);
int displayData(Session &s, RecordOut &out);
int pingResult(Session &s, RecordOut &out);
int domainGet(Session &s, RecordOut &out);
int domainSet(Session &s, const std::string &in, const std::string &name);
int operation(Session &s, const std::string &in, const std::string &text);

// What `accounts` asks for: all accounts (selector 0) or those by name.
struct AccountQuery {
    int selector = 0;
    std::string name;
    int value = 0;
};
// The options of a query that only make sense together.
Refusal queryProblem(const AccountQuery &query);
int accounts(Session &s, const AccountQuery &query, RecordOut &out);
int groups(Session &s, RecordOut &out);
int accountSet(Session &s, int kind, const std::string &in, const std::string &name);

} // namespace tavctl

#endif
