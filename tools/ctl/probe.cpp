/*
 * Tries TCP connections to several addresses at once on a single thread, under one time limit, and
 * puts each outcome into words. probeSides starts the attempts and runs the event loop; each
 * completion fills its own slot through classify, and the loop ends once both the attempts and the
 * timer are finished.
 */
#include "probe.h"

#include <asio.hpp>

#include <chrono>
#include <memory>

namespace tavctl {

namespace {

SideReach classify(const asio::error_code &error) {
    if (!error) {
        return {Reach::kAccepted, ""};
    }
    if (error == asio::error::connection_refused) {
        return {Reach::kRefused, ""};
    }
    // The system's own timeout counts the same as the probe's limit running out.
    if (error == asio::error::timed_out) {
        return {Reach::kNoAnswer, ""};
    }
    if (error == asio::error::network_unreachable || error == asio::error::host_unreachable) {
        return {Reach::kUnreachable, error.message()};
    }
    return {Reach::kFailed, error.message()};
}

} // namespace

std::vector<SideReach> probeSides(const std::vector<ProbeTarget> &targets, unsigned short port,
                                  int boundMs) {
    asio::io_context io;
    std::vector<SideReach> results(targets.size());
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    asio::steady_timer bound(io, std::chrono::milliseconds(boundMs));
    size_t pending = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].tried) {
            continue;
        }
        // Still unanswered when the bound passes.
        results[i].reach = Reach::kNoAnswer;
        sockets.emplace_back(new asio::ip::tcp::socket(io));
        ++pending;
        asio::ip::tcp::endpoint side(asio::ip::address_v4(targets[i].address), port);
        // The handler refers to locals of this function, which holds because io.run() returns only
        // after the handlers have run. `i` is copied, as the loop changes it.
        sockets.back()->async_connect(side, [&, i](const asio::error_code &error) {
            // An attempt closed by the timer ends as aborted and keeps the kNoAnswer set
            // beforehand.
            if (error != asio::error::operation_aborted) {
                results[i] = classify(error);
            }
            if (--pending == 0) {
                // Without this the loop would wait out the full limit even after every side had
                // answered.
                bound.cancel();
            }
        });
    }
    bound.async_wait([&sockets](const asio::error_code &error) {
        // A cancelled timer arrives with an error, and then no attempt is left to close.
        if (!error) {
            for (auto &socket : sockets) {
                asio::error_code ignored;
                socket->close(ignored);
            }
        }
    });
    // With no target tried, running the loop would only wait for the timer.
    if (pending > 0) {
        io.run();
    }
    return results;
}

const char *reachName(Reach reach) {
    switch (reach) {
    case Reach::kNotTried: return "notTried";
    case Reach::kAccepted: return "accepted";
    case Reach::kRefused: return "refused";
    case Reach::kNoAnswer: return "noAnswer";
    case Reach::kUnreachable: return "unreachable";
    default: return "failed";
    }
}

std::string reachWords(const SideReach &found, int boundMs) {
    switch (found.reach) {
    case Reach::kNotTried: return "not tried in this mode";
    case Reach::kAccepted: return "accepts connections now";
    case Reach::kRefused: return "refused the connection (nothing listens there)";
    case Reach::kNoAnswer:
        // Whole seconds, rounded down: 2500 ms reads as 2 s.
        return "gave no answer within " + std::to_string(boundMs / 1000) + " s";
    case Reach::kUnreachable: return "is unreachable (" + found.reason + ")";
    default: return "could not be tried (" + found.reason + ")";
    }
}

} // namespace tavctl
