// A fault of the control API as JSON, both ways: the body that adds one,
// each field checked against what its kind takes, and the fault as the
// listing shows it.
#ifndef TAVMS_SIM_FAULT_JSON_H
#define TAVMS_SIM_FAULT_JSON_H

#include <nlohmann/json.hpp>

#include "pair/live_settings.h"

namespace tavsim {

// The fault of a body; throws a CallError (400) naming what is wrong.
LiveFault faultOf(const nlohmann::json &body);
nlohmann::json faultJson(const LiveFault &fault);

} // namespace tavsim

#endif
