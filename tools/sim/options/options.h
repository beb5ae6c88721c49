// tavms-sim's command line: every option, read into the configuration the
// simulator starts with, and how the options go together.
#ifndef TAVMS_SIM_OPTIONS_H
#define TAVMS_SIM_OPTIONS_H

#include <CLI/CLI.hpp>

#include <string>

#include "config/config.h"

namespace tavsim {

// What the options give that is not yet in the configuration's terms.
struct ExtraOptions {
    std::string dead = "none";
    std::string faultSide = "both";
    std::string control;
    bool controlAnyAddress = false;
    bool controlCrossOrigin = false;
};

// Puts every option on `app`, each read into `c` or `extra`.
void addOptions(CLI::App &app, SimConfig &c, ExtraOptions &extra);
// What the options' own checks cannot see: how they go together; empty
// when they do.
std::string combinationProblem(const SimConfig &c, const ExtraOptions &extra);
// The configuration `extra` stands for: the sides served, the sides the
// faults touch, the control API's address.
void applyExtras(const ExtraOptions &extra, SimConfig &config);

} // namespace tavsim

#endif
