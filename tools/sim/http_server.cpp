/*
 * Accepts TCP connections and passes each HTTP request to ControlApi::call, sending the result
 * back as JSON. HttpServer::start opens the listener, queues the first accept and runs the io
 * context on one thread, so the handlers of all sessions run one after another and a slow call
 * holds up the rest. Each Session alternates between a read and a write and is kept alive by the
 * shared pointer in its pending handler. ControlApi and Logger are held by reference and must
 * outlive the server.
 */
#include "http_server.h"

#include "control_api.h"
#include "logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <thread>

namespace tavsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using net::ip::tcp;

namespace {
// Control requests are small JSON objects; a larger body is refused.
constexpr size_t kMaxRequestBody = 1 << 20;

// One client connection: read a request, answer it, and again while the
// client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ControlApi &api) : stream_(std::move(socket)), api_(api) {}

    // The session must already be owned by a shared_ptr, because shared_from_this() throws
    // otherwise.
    void read() {
        // A parser handles a single message, so every request gets a fresh one. buffer_ is kept,
        // as it may already hold the start of the next request.
        request_.emplace();
        // A body over the limit, 1048576 bytes, ends the read with an error, so onRead closes the
        // connection without calling the API.
        request_->body_limit(kMaxRequestBody);
        http::async_read(stream_, buffer_, *request_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->onRead(ec);
                         });
    }

private:
    void onRead(beast::error_code ec) {
        if (ec) {
            // The client left, or sent what is no HTTP request.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        const auto &req = request_->get();
        ApiAnswer answer = api_.call(std::string(req.method_string()),
                                     std::string(req.target()), req.body());
        // The response is reused along the connection; clearing it keeps headers and body of the
        // previous answer out of this one.
        response_ = {};
        response_.version(req.version());
        response_.result(answer.status);
        response_.keep_alive(req.keep_alive());
        response_.set(http::field::server, "tavms-sim");
        if (!answer.body.is_null()) {
            response_.set(http::field::content_type, "application/json");
            response_.body() = answer.body.dump() + "\n";
        }
        // Sets the length header from the body, so it has to come after the body is filled in.
        response_.prepare_payload();
        // The write refers to response_ until it completes, which is why the response is a member
        // and not a local.
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(beast::error_code ec) {
        // Returning without starting another operation drops the last reference to the session,
        // and its destruction closes the socket.
        if (ec || !response_.keep_alive()) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        read();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> request_;
    http::response<http::string_body> response_;
    ControlApi &api_;
};
} // namespace

struct HttpServer::Impl {
    Impl(ControlApi &a, Logger &l) : api(a), log(l) {}

    // Keeps one accept pending: each completion starts the next, until the acceptor's operation is
    // aborted.
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) {
                return;
            }
            if (!ec) {
                std::make_shared<Session>(std::move(socket), api)->read();
            }
            accept();
        });
    }

    ControlApi &api;
    Logger &log;
    // Declared before the acceptor, which is built on it and must be destroyed first.
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
};

HttpServer::HttpServer(ControlApi &api, Logger &log) : impl_(new Impl(api, log)) {}

// Joins the thread before impl_ goes, since destroying a joinable std::thread ends the program.
HttpServer::~HttpServer() { stop(); }

void HttpServer::start(const std::string &address, unsigned short port) {
    // Carries the first failure through the steps below: each runs only while it is clear, so the
    // exception names the step that failed first.
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address_v4(address, ec), port);
    tcp::acceptor &a = impl_->acceptor;
    if (!ec) a.open(tcp::v4(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("--control " + address + ":" + std::to_string(port) +
                                 ": cannot listen: " + ec.message());
    }
    impl_->log.line("control API listening on http://%s:%u/", address.c_str(),
                    unsigned(a.local_endpoint().port()));
    // Queued before the thread starts, because run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The io context's stop ends its thread between handlers; the sessions
// go with the context's destruction.
void HttpServer::stop() {
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

} // namespace tavsim
