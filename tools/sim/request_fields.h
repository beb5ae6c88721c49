// The fields of a request's body as the journal shows them, with the
// login's and the account update's XOR undone.
#ifndef TAVMS_SIM_REQUEST_FIELDS_H
#define TAVMS_SIM_REQUEST_FIELDS_H

#include <nlohmann/json.hpp>

#include "protocol.h"

namespace tavsim {

// An empty object for commands whose body carries nothing to show, and
// {"bodySize": N} for a body of a size the command does not take.
nlohmann::json requestFields(const Header &request, const Bytes &body);

} // namespace tavsim

#endif
