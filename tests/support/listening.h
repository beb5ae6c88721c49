// Listening for the tests' own servers. A server that cannot listen (its
// address taken by a run still going, or not this machine's) fails the test
// that wanted it, naming the address; it never throws, so a server set up
// on its own thread cannot end the whole test program with an exception
// nothing catches.
#ifndef TAVMS_TESTS_LISTENING_H
#define TAVMS_TESTS_LISTENING_H

#include <gtest/gtest.h>

#include <asio.hpp>

namespace tavtest {

// Opens `acceptor` and listens on `at`; false, with a failure of the
// running test, when any step fails (the acceptor is then closed).
inline bool listenOn(asio::ip::tcp::acceptor &acceptor, const asio::ip::tcp::endpoint &at,
                     int backlog = asio::socket_base::max_listen_connections) {
    asio::error_code ec;
    const char *step = "open";
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        step = "set reuse_address on";
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        acceptor.bind(at, ec);
    }
    if (!ec) {
        step = "listen on";
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        ADD_FAILURE() << "the test's server cannot " << step << " " << at.address().to_string()
                      << ":" << at.port() << ": " << ec.message();
        asio::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

} // namespace tavtest

#endif
