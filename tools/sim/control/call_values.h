// The values of a control API call, each read from the JSON body or the
// query and checked; what a call cannot take throws a CallError whose
// status and message are the call's answer.
#ifndef TAVMS_SIM_CALL_VALUES_H
#define TAVMS_SIM_CALL_VALUES_H

#include <stdint.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tavsim {

// A call the API cannot carry out, with the status that says why.
struct CallError : std::runtime_error {
    CallError(int status, const std::string &what) : std::runtime_error(what), status(status) {}
    int status;
};

CallError badRequest(const std::string &what);

// A number as JSON gives it, or as text: decimal, or hex after 0x.
uint64_t numberIn(const nlohmann::json &value, const char *name, uint64_t max);
std::string textIn(const nlohmann::json &value, const char *name);
// Refuses a body field the call does not know, so that a misspelt one is
// not ignored silently.
void onlyFields(const nlohmann::json &body, std::initializer_list<const char *> known);
// 0 for "x", 1 for "y"; a 404 for any other side.
int sideIndex(const std::string &name);
// A command's name or number, or -1 for "all".
int commandIn(const std::string &text);
// The sides of a mask (kSideX, kSideY, kBothSides) as "x", "y" or "both",
// and back.
std::string sidesName(int mask);
int sidesMask(const std::string &name);
// A share from 0 to 1, as a JSON number.
double probabilityIn(const nlohmann::json &value);

} // namespace tavsim

#endif
