// The control API over HTTP/1.1 (Boost.Beast): one thread serves every
// client connection, each request's JSON body going to ControlApi::call.
// What is no well-formed request within the limits below gets a status and
// {"error": "..."} before the connection is closed, never a silent close.
#ifndef TAVMS_SIM_HTTP_SERVER_H
#define TAVMS_SIM_HTTP_SERVER_H

#include <stddef.h>

#include <memory>
#include <string>

namespace tavsim {

class ControlApi;
class Logger;

// The limits of a request: a larger body is answered 413, a target (path
// and query) of kMaxTarget bytes or more 414, a larger header block 431.
struct HttpLimits {
    static constexpr size_t kMaxBody = size_t(1) << 20;
    static constexpr size_t kMaxTarget = 8192;
    static constexpr size_t kMaxHeader = 16384;
};

struct HttpSettings {
    // A connection with no request under way is closed after idleMs; one
    // whose request (header, then body) has not all come in requestMs
    // after it began, too.
    int idleMs = 30000;
    int requestMs = 10000;
    // Requests that a web page of another origin makes (an Origin header
    // that is not the control API's own) are refused unless allowed: any
    // page a developer opens could otherwise change the pair.
    bool allowCrossOrigin = false;
};

class HttpServer {
public:
    HttpServer(ControlApi &api, Logger &log);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on address:port (port 0: one the system picks, which the log
    // names) and serves on a thread of its own; throws std::runtime_error
    // when it cannot listen. Returns the port it listens on.
    unsigned short start(const std::string &address, unsigned short port,
                         const HttpSettings &settings);
    // Stops serving and waits for the thread; open clients are dropped.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tavsim

#endif
