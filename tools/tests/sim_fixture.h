// A simulator inside the test process, on the test's own loopback pair,
// with its files in a fresh directory.
#ifndef TAVMS_TOOLS_TESTS_SIM_FIXTURE_H
#define TAVMS_TOOLS_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "loopback.h"
#include "session.h"
#include "network/simulator.h"

// Gives a test its own temporary directory and a configuration that ties the simulator to it and
// to the test's address pair. A test adjusts config, calls startSim, and may stop and start again
// with other settings. The directory outlives such restarts and goes only with the fixture.
class SimTest : public ::testing::Test {
protected:
    SimTest() : sides(tavtest::sidesForCurrentTest()) {
        char pattern[] = "/tmp/tavms-sim-test-XXXXXX";
        dir = mkdtemp(pattern);
        config.addressX = sides.xText();
        config.addressY = sides.yText();
        config.dataDir = dir;
        config.quiet = true;
    }
    ~SimTest() override {
        // Members are destroyed after this body, so without the explicit reset the simulator would
        // still be running while its directory is removed.
        sim.reset();
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir;
        }
    }

    void startSim() {
        // The new simulator is constructed before reset destroys the old one; start runs once the
        // old one is gone.
        sim.reset(new tavsim::Simulator(config));
        sim->start();
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    void writeFile(const std::string &name, const tavtest::Bytes &content) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    }

    tavtest::Bytes readFile(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        // A file that cannot be opened yields no bytes.
        return tavtest::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    tavtest::SidePair sides;
    std::string dir;
    tavsim::SimConfig config;
    std::unique_ptr<tavsim::Simulator> sim;
};

#endif
