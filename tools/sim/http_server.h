// The control API over HTTP/1.1 (Boost.Beast): one thread serves every
// client connection, each request's JSON body going to ControlApi::call.
#ifndef TAVMS_SIM_HTTP_SERVER_H
#define TAVMS_SIM_HTTP_SERVER_H

#include <memory>
#include <string>

namespace tavsim {

class ControlApi;
class Logger;

class HttpServer {
public:
    HttpServer(ControlApi &api, Logger &log);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on address:port (port 0: one the system picks, which the log
    // names) and serves on a thread of its own; throws std::runtime_error
    // when it cannot listen.
    void start(const std::string &address, unsigned short port);
    // Stops serving and waits for the thread; open clients are dropped.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tavsim

#endif
