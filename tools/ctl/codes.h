// Names and one-line meanings of the library's result codes.
#ifndef TAVMSCTL_CODES_H
#define TAVMSCTL_CODES_H

#include <stdint.h>

#include <string>

#include "result_codes.h"

namespace tavctl {

constexpr uint64_t kSuccess = uint64_t(tavms::resultCodes::kTagWord) << 32;
constexpr uint64_t kConnectFailed =
    kSuccess | tavms::resultCodes::numberOf("CONNECT_FAILED");

// "NOT_CONNECTED" for 0x8000005400000010; "FOREIGN" for a code that does
// not carry the library's tag.
std::string codeName(uint64_t code);
// `afterChecks`: the call was a request whose arguments the tool had
// already checked, so an argument code can only be the server's refusal.
std::string codeMeaning(uint64_t code, bool afterChecks = false);
// The 16 hex digits with 0x in front.
std::string codeHex(uint64_t code);

} // namespace tavctl

#endif
