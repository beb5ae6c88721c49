// The options that choose the pair and the connection, and the readers of
// the values they take (addresses, GUIDs, the connect mode).
#ifndef TAVMSCTL_ARGUMENTS_H
#define TAVMSCTL_ARGUMENTS_H

#include <CLI/CLI.hpp>

#include <stdint.h>

#include <string>
#include <vector>

#include "TavMsAccess.h"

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
    bool quiet = false;
    bool verbose = false;
    std::string progress = "auto";
};

// Adds the options that choose the pair and the connection, with every
// value checked by the parser.
void addConnectionOptions(CLI::App &app, Options &options);
// Checks that span several options (two different sides, one or four
// deadlines); empty when they hold, else the message for the user.
std::string checkConnectionOptions(const Options &options);

// A dotted quad already checked by the parser, as the library wants it:
// a number in host order.
uint32_t addressValue(const std::string &text);
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx; false for anything else.
bool parseGuid(const std::string &text, _GUID &guid);
_GUID randomGuid();
std::string guidText(const _GUID &guid);
// connectType 0 or 1, maintenanceType 0 to 3, as "C/M".
bool parseMode(const std::string &text, unsigned char &connectType,
               unsigned char &maintenanceType);

} // namespace tavctl

#endif
