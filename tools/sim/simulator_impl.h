// The simulator's insides, shared by the files that serve the sides
// (simulator.cpp), change them at run time (sides.cpp) and answer the
// control API (control_api.cpp).
#ifndef TAVMS_SIM_SIMULATOR_IMPL_H
#define TAVMS_SIM_SIMULATOR_IMPL_H

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control_api.h"
#include "http_server.h"
#include "journal.h"
#include "live_settings.h"
#include "pcap.h"
#include "replay.h"
#include "scenario.h"
#include "simulator.h"

namespace tavsim {

// Boost.Asio, the one asio of the simulator: Beast, which serves the
// control API, is built on it.
namespace asio = boost::asio;
using error_code = boost::system::error_code;
using asio::ip::tcp;

// What a side does: listen and answer; refuse connections (nothing
// listens, as with --dead); accept them and never answer; be down, a PC
// switched off (nothing listens, and open connections are reset unless
// told otherwise); or drop connection attempts, as a PC that is off the
// network, so that a client's connect waits for its own bound.
enum class SideMode { kUp, kRefusing, kBlackholed, kDown, kDropping };
// What a change of a side does to the connections open on it.
enum class ConnectionAction { kKept, kClosed, kReset, kStalled };

struct Simulator::Impl {
    explicit Impl(const SimConfig &c);

    struct Connection {
        int side = 0;
        int number = 0;
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<std::atomic<bool>> done;
        // What the side's change asked of this connection; read by its
        // own thread between requests.
        std::shared_ptr<std::atomic<int>> action;
        std::thread thread;
    };

    SimConfig config;
    Logger log;
    LiveSettings settings;
    ServerState state;
    Journal journal;
    Scenario scenario;
    ControlApi api;
    HttpServer http;
    unsigned short controlPort = 0;  // the control API's, once it listens
    asio::io_context io;
    // Keeps the io thread running while no side listens.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<tcp::acceptor> acceptors[2];  // touched on the io thread only
    // A dropping side's listener that accepts nothing, with the one
    // connection of our own that fills its queue; io thread only too.
    struct Dropper {
        explicit Dropper(asio::io_context &io) : acceptor(io), filler(io) {}
        tcp::acceptor acceptor;
        tcp::socket filler;
    };
    std::unique_ptr<Dropper> droppers[2];
    std::thread ioThread;
    std::mutex mutex;  // guards what follows, and the sockets' shutdown
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;  // its files checked: a stop is worth logging
    SideMode modes[2] = {SideMode::kUp, SideMode::kUp};
    std::list<Connection> connections;
    int connectionsAccepted = 0;
    PcapWriter pcap;
    std::unique_ptr<Replay> replay;  // answers from a capture instead of the state's

    void openFiles();
    void checkImage();
    void openReplay();
    void checkCapture();
    void openCapture();
    void replayNote(int side, const std::string &sentence);
    // A request as it came: header, body and raw data after the body.
    struct Request {
        Header header;
        Bytes body, raw;
    };

    // What the network faults keep of one connection.
    struct Traffic {
        uint64_t received = 0, sent = 0;  // bytes of whole messages
        int slowCloseMs = 0;              // the wait before the connection closes
        bool reset = false;               // it ends with RST
    };
    struct AnswerPlan;
    // AnswerPlan::limit's mark for "half the answer, whatever its size".
    static constexpr uint64_t kCloseMidShare = UINT64_MAX - 1;

    std::string listen(int side);
    std::string startDropping(int side);
    std::string applyMode(int side, SideMode mode);
    void accept(int side);
    void spawn(int side, tcp::socket socket);
    void reapFinished();
    void serve(int side, int connection, tcp::socket &s, std::atomic<int> &action);
    bool readRequest(int side, tcp::socket &s, int flow, Request &request);
    uint64_t arrived(int side, int connection, const Request &request);
    void ignoreRequests(int side, int connection, tcp::socket &s, int flow);
    bool answer(int side, int connection, tcp::socket &s, int flow, std::atomic<int> &action,
                const Request &request, Traffic &traffic);
    bool requestFaults(int side, int connection, tcp::socket &s, int flow, const Request &r,
                       Traffic &traffic);
    bool playOnRequest(int side, int connection, tcp::socket &s, int flow, const Fault &f,
                       uint64_t size, Traffic &traffic);
    bool playOnAnswer(int side, int connection, tcp::socket &s, int flow, const Fault &f,
                      const Header &request, Reply &reply, AnswerPlan &plan, Traffic &traffic);
    bool timeOut(int side, int connection, tcp::socket &s, int flow, int ms);
    bool resetAfter(int ms, Traffic &traffic);
    std::optional<Reply> replyTo(int side, int connection, tcp::socket &s, int flow,
                                 const Request &request);
    bool receive(tcp::socket &s, int flow, uint8_t *data, size_t size);
    bool deliver(int side, int connection, tcp::socket &s, int flow, uint64_t number,
                 const Header &request, Reply &reply, Traffic &traffic);
    bool send(tcp::socket &s, int flow, const Bytes &wire, size_t limit, size_t piece,
              int pieceDelayMs);
    bool sleepFor(int ms);
    void drain(tcp::socket &s);
    void endConnection(tcp::socket &s, int action);
    void stop();

    // sides.cpp: run-time changes of a side, and the start-up state again.
    std::string setSide(int side, SideMode mode, ConnectionAction action);
    SideMode mode(int side);
    int openConnections(int side);
    void reset();
};

const char *modeName(SideMode mode);
const char *actionName(ConnectionAction action);
bool modeFromName(const std::string &name, SideMode &mode);
bool actionFromName(const std::string &name, ConnectionAction &action);

} // namespace tavsim

#endif
