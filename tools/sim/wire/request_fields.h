// The fields of a request's body as the journal shows them, with the
// login's and the account update's XOR undone.
#ifndef TAVMS_SIM_REQUEST_FIELDS_H
#define TAVMS_SIM_REQUEST_FIELDS_H

#include <nlohmann/json.hpp>

#include "wire/protocol.h"

namespace tavsim {

// An empty object for commands whose body carries nothing to show, and
// {"bodySize": N} for a body of a size the command does not take; a
// transfer's calls add their "transferId".
nlohmann::json requestFields(const Header &request, const Bytes &body);
// What the answer to a download chunk says of it (chunkSize, part,
// lastPart); null for other answers.
nlohmann::json answerFields(const Header &request, const Bytes &answerBody);

} // namespace tavsim

#endif
