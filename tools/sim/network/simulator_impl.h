// The simulator's insides, shared by the files of the network wing: the
// start and stop (simulator.cpp), the files checked at start
// (start_files.cpp), the listeners (sides.cpp), the connections
// (connections.cpp) and the faults played on them (answer_faults.cpp).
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

#include "control/control_api.h"
#include "control/http_server.h"
#include "control/scenario.h"
#include "network/simulator.h"
#include "pair/live_settings.h"
#include "pair/side_control.h"
#include "record/journal.h"
#include "record/pcap.h"
#include "record/replay.h"

namespace tavsim {

// Boost.Asio, the one asio of the simulator: Beast, which serves the
// control API, is built on it.
namespace asio = boost::asio;
using error_code = boost::system::error_code;
using asio::ip::tcp;

// The sides' listeners and connections, and the parts of the pair they
// serve; the control API reaches the sides through SideControl.
struct Simulator::Impl : SideControl {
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

    // sides.cpp: run-time changes of a side.
    std::string setSide(int side, SideMode mode, ConnectionAction action) override;
    SideMode mode(int side) override;
    int openConnections(int side) override;
};

} // namespace tavsim

#endif
