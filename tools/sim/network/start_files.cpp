// The files the simulator was told to use, checked before the sides listen
// so that one it cannot use stops the start with the reason.
#include "network/simulator_impl.h"

#include "base/files.h"
#include "record/replay.h"

#include <filesystem>

namespace tavsim {

namespace {
void require(const char *option, const std::string &path, const std::string &problem) {
    if (!problem.empty()) {
        throw FileError(std::string(option) + " " + path + ": " + problem);
    }
}
} // namespace

// Every file the simulator was told to use, checked before it listens.
void Simulator::Impl::openFiles() {
    require("--dir", config.dataDir, directoryProblem(config.dataDir));
    std::string error;
    if (!log.open(error)) {
        throw FileError("--log-file " + error);
    }
    checkImage();
    std::string problem = state.restoreProblem();
    if (!problem.empty()) {
        throw FileError("--restore-to " + problem);
    }
    if (!config.scenarioFile.empty()) {
        // Each call is checked as the control API checks it, so a mistake
        // stops the start instead of failing later in a log line.
        auto check = [this](const Scenario::Action &a) {
            return api.problem(a.method, a.path, a.body.dump());
        };
        require("--scenario", config.scenarioFile, scenario.load(config.scenarioFile, check));
    }
    checkCapture();
    openReplay();
}

// The capture is checked before the sides listen but opened only once they
// do: a simulator that cannot start leaves an earlier capture as it was.
void Simulator::Impl::checkCapture() {
    const std::string &capture = config.pcapFile;
    if (capture.empty()) {
        return;
    }
    const std::string problem = streamProblem(capture);
    const bool regular = problem.empty() && outputProblem(capture).empty();
    // Opening a FIFO to check it would wait for its reader.
    require("--pcap", capture, regular ? creationProblem(capture) : problem);
}

void Simulator::Impl::openCapture() {
    std::string error;
    if (!config.pcapFile.empty() && !pcap.open(config.pcapFile, error)) {
        throw FileError("--pcap " + error);
    }
}

// The capture to replay, read whole and checked before the sides listen.
void Simulator::Impl::openReplay() {
    const std::string &capture = config.replayFile;
    if (capture.empty()) {
        return;
    }
    require("--replay", capture, inputProblem(capture));
    try {
        replay = std::make_unique<Replay>(
            readCapture(capture, config.port), config.replayX, config.addressX,
            [this](int side, const std::string &sentence) { replayNote(side, sentence); });
    } catch (const CaptureError &e) {
        throw FileError("--replay " + capture + ": " + e.what());
    }
    log.line("%s", replay->summary().c_str());
}

// An image named on the command line must be there; the default one may
// come later, and until it does a backup is refused.
void Simulator::Impl::checkImage() {
    const std::string image = state.imagePath();
    const std::string problem = inputProblem(image);
    std::error_code ec;
    if (config.imageNamed || std::filesystem::exists(image, ec)) {
        require("--image", image, problem);
    } else if (!problem.empty()) {
        log.line("no image %s yet (%s): a backup is refused until there is one", image.c_str(),
                 problem.c_str());
    }
}

} // namespace tavsim
