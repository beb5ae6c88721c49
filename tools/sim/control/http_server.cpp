#include "control/http_server.h"

#include "base/logger.h"
#include "control/control_api.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

namespace tavsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using net::ip::tcp;

namespace {
// How long a refused client has to read its answer before the connection
// closes: closing with its request unread would reset the connection and
// could lose the answer.
constexpr int kLingerMs = 2000;

// A refusal of the request as HTTP sees it, before the API does.
struct Refusal {
    http::status status = http::status::ok;
    std::string why;
    explicit operator bool() const { return status != http::status::ok; }
};

// The status of a request the parser gave up on: its limits, or no HTTP/1.x
// request at all (HTTP/0.9, an HTTP/2 preface, bare line feeds...). The
// parser fills in the target as soon as the request line is whole, so a
// header limit reached without one is a target too long.
Refusal parseRefusal(beast::error_code ec, const http::request<http::string_body> &seen) {
    if (ec == http::error::body_limit) {
        return {http::status::payload_too_large,
                "the body is larger than " + std::to_string(HttpLimits::kMaxBody) + " bytes"};
    }
    if (ec == http::error::header_limit && seen.target().empty()) {
        return {http::status::uri_too_long,
                "the target is " + std::to_string(HttpLimits::kMaxTarget) + " bytes or longer"};
    }
    if (ec == http::error::header_limit) {
        return {http::status::request_header_fields_too_large,
                "the header is larger than " + std::to_string(HttpLimits::kMaxHeader) + " bytes"};
    }
    return {http::status::bad_request, "not an HTTP/1.1 request: " + ec.message()};
}

bool sameText(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

// One client connection: read a request, answer it, and again while the
// client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, ControlApi &api, Logger &log, const HttpSettings &settings,
            std::vector<std::string> hosts)
        : stream_(std::move(socket)), api_(api), log_(log), settings_(settings),
          hosts_(std::move(hosts)), peer_(peerOf(stream_.socket())) {}

    // Waits for the first byte of the next request, within the idle time.
    void waitForRequest() {
        if (buffer_.size() > 0) {
            readHeader();
            return;
        }
        stream_.expires_after(std::chrono::milliseconds(settings_.idleMs));
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) {
                                        self->close();  // idle too long, or the client left
                                        return;
                                    }
                                    self->readHeader();
                                });
    }

private:
    void readHeader() {
        parser_.emplace();
        parser_->header_limit(HttpLimits::kMaxHeader);
        parser_->body_limit(HttpLimits::kMaxBody);
        stream_.expires_after(std::chrono::milliseconds(settings_.requestMs));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec) {
        if (ec) {
            onReadFailure(ec);
            return;
        }
        const Refusal refusal = checkHeader(parser_->get());
        if (refusal) {
            refuse(refusal);
            return;
        }
        const auto expect = parser_->get()[http::field::expect];
        if (sameText(expect, "100-continue") && !parser_->is_done()) {
            sendContinue();
            return;
        }
        readBody();
    }

    // A client that asked to be told before it sends its body.
    void sendContinue() {
        continue_ = {};
        continue_.version(11);
        continue_.result(http::status::continue_);
        http::async_write(stream_, continue_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->readBody();
                          });
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->onReadFailure(ec);
                                 return;
                             }
                             self->answer();
                         });
    }

    // A request cut by the client, or by its time running out, is left
    // unanswered; one the parser refused gets its status.
    void onReadFailure(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::eof || ec == net::error::connection_reset ||
            ec == http::error::partial_message) {
            if (ec == beast::error::timeout) {
                log_.line("control API: a request from %s did not come in time: closed",
                          peer_.c_str());
            }
            close();
            return;
        }
        refuse(parseRefusal(ec, parser_->get()));
    }

    // HTTP/1.0 or 1.1 only; a Host that names the control API itself, so a
    // web page that reaches it through a name of its own (DNS rebinding)
    // is refused; and no other origin's page, unless allowed.
    Refusal checkHeader(const http::request<http::string_body> &req) {
        if (req.version() != 10 && req.version() != 11) {
            return {http::status::bad_request, "only HTTP/1.0 and HTTP/1.1 are served"};
        }
        if (req.target().size() >= HttpLimits::kMaxTarget) {
            return {http::status::uri_too_long,
                    "the target is " + std::to_string(HttpLimits::kMaxTarget) +
                        " bytes or longer"};
        }
        const auto host = req[http::field::host];
        if (host.empty() && req.version() == 11) {
            return {http::status::bad_request, "no Host header"};
        }
        if (!host.empty() && !knownHost(host)) {
            return {http::status::forbidden, "Host '" + std::string(host) +
                                                 "' is not this control API's address"};
        }
        const auto origin = req[http::field::origin];
        if (req.count(http::field::origin) && !settings_.allowCrossOrigin &&
            !sameText(origin, "http://" + std::string(host))) {
            return {http::status::forbidden,
                    "a request from the web page of origin '" + std::string(origin) +
                        "' is refused (--control-cross-origin allows it)"};
        }
        return {};
    }

    bool knownHost(beast::string_view host) const {
        for (const std::string &h : hosts_) {
            if (sameText(host, h) || (h.front() == ':' && addressAndPort(host, h))) {
                return true;
            }
        }
        return false;
    }

    // Listening on every address, a Host of any IPv4 address with the port.
    static bool addressAndPort(beast::string_view host, const std::string &port) {
        const size_t colon = host.rfind(':');
        beast::error_code ec;
        if (colon == beast::string_view::npos || host.substr(colon) != port) {
            return false;
        }
        net::ip::make_address_v4(std::string(host.substr(0, colon)), ec);
        return !ec;
    }

    void answer() {
        const auto &req = parser_->get();
        ApiAnswer answer;
        if (req.method() == http::verb::options && req.count(http::field::origin)) {
            answer.status = 204;  // a browser's preflight, of an origin allowed
        } else {
            answer = api_.call(std::string(req.method_string()), std::string(req.target()),
                               req.body());
        }
        respond(answer.status, answer.body, req.keep_alive());
    }

    void refuse(const Refusal &r) {
        log_.line("control API: refused a request from %s: %u %s", peer_.c_str(),
                  unsigned(r.status), r.why.c_str());
        respond(int(r.status), {{"error", r.why}}, false);
    }

    void respond(int status, const nlohmann::json &body, bool keepAlive) {
        response_ = {};
        response_.version(11);
        response_.result(status);
        response_.keep_alive(keepAlive);
        response_.set(http::field::server, "tavms-sim");
        if (settings_.allowCrossOrigin && parser_ && parser_->get().count(http::field::origin)) {
            response_.set(http::field::access_control_allow_origin, "*");
            response_.set(http::field::access_control_allow_methods, "GET, PUT, POST, DELETE");
            response_.set(http::field::access_control_allow_headers, "Content-Type");
        }
        if (!body.is_null()) {
            response_.set(http::field::content_type, "application/json");
            // Texts from the wire (an account name) need not be UTF-8: such
            // bytes are shown as U+FFFD rather than fail the answer.
            response_.body() =
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
        response_.prepare_payload();
        stream_.expires_after(std::chrono::milliseconds(settings_.requestMs));
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(beast::error_code ec) {
        if (ec) {
            close();
        } else if (!response_.keep_alive()) {
            linger();
        } else {
            waitForRequest();
        }
    }

    // Ends the sending side and reads what the client still sends, until
    // it closes or kLingerMs pass.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::milliseconds(kLingerMs));
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(65536),
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) {
                                        self->close();
                                    } else {
                                        self->linger();
                                    }
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // Taken at the start: a connection that timed out has no peer left.
    static std::string peerOf(const tcp::socket &s) {
        beast::error_code ec;
        const tcp::endpoint e = s.remote_endpoint(ec);
        return ec ? "?" : e.address().to_string() + ":" + std::to_string(e.port());
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::empty_body> continue_;
    http::response<http::string_body> response_;
    ControlApi &api_;
    Logger &log_;
    const HttpSettings &settings_;
    const std::vector<std::string> hosts_;
    const std::string peer_;
};
} // namespace

struct HttpServer::Impl {
    Impl(ControlApi &a, Logger &l) : api(a), log(l) {}

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) {
                return;
            }
            if (!ec) {
                std::make_shared<Session>(std::move(socket), api, log, settings, hosts)
                    ->waitForRequest();
            }
            accept();
        });
    }

    ControlApi &api;
    Logger &log;
    HttpSettings settings;
    // What a request's Host may say: the address listened on, or
    // localhost, with the port; ":PORT" alone stands for any address.
    std::vector<std::string> hosts;
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
};

HttpServer::HttpServer(ControlApi &api, Logger &log) : impl_(new Impl(api, log)) {}

HttpServer::~HttpServer() { stop(); }

unsigned short HttpServer::start(const std::string &address, unsigned short port,
                                 const HttpSettings &settings) {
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
    const unsigned short bound = a.local_endpoint().port();
    impl_->settings = settings;
    const std::string portText = ":" + std::to_string(bound);
    impl_->hosts = {endpoint.address().is_unspecified() ? portText : address + portText,
                    "localhost" + portText};
    impl_->log.line("control API listening on http://%s:%u/", address.c_str(), unsigned(bound));
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return bound;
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
