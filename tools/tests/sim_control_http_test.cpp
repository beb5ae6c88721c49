// The control API over HTTP, on a socket of the test's own: connections
// that send nothing or half a request, and journal text that is no UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

// Connections to the control API that sent nothing, or half a request,
// are closed when their time runs out (shortened here), so that they
// cannot pile up; the bound of the wait only tells a hang from a close.
TEST_F(SimControl, IdleAndUnfinishedRequestsAreClosed) {
    config.controlWanted = true;
    config.controlAddress = sides.xText();
    config.controlIdleMs = 100;
    config.controlRequestMs = 100;
    startSim();
    sockaddr_in api{};
    api.sin_family = AF_INET;
    api.sin_port = htons(sim->controlPort());
    inet_pton(AF_INET, sides.xText().c_str(), &api.sin_addr);
    const std::string host = "Host: " + sides.xText() + ":" + std::to_string(sim->controlPort());
    const std::string sent[] = {"", "GET /state HTTP/1.1\r\nHost: ",
                                "PUT /words HTTP/1.1\r\n" + host +
                                    "\r\nContent-Length: 20\r\n\r\n{\"clientWord\""};
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api), 0);
        const std::string &text = sent[i % 3];
        ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        clients.push_back(fd);
    }
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "a connection is still open";
        char answer[300] = {};
        EXPECT_LE(recv(fd, answer, sizeof answer - 1, 0), 0) << "closed without an answer: " << answer;
        close(fd);
    }
}

// A text from the wire that is not UTF-8 (the test login's account bytes)
// is listed over HTTP with U+FFFD in its place; it used to end the HTTP
// thread, and the simulator with it.
TEST_F(SimControl, JournalOverHttpShowsBytesThatAreNoUtf8) {
    config.controlWanted = true;
    config.controlAddress = sides.xText();
    startSim();
    _TavAccountInfo account{};
    memset(&account, 0xFF, sizeof account);
    TAV::R01::App::TAVMTLTUNEPARAM t = tune(2);
    in_addr pair[2];
    pair[0].s_addr = sides.x;
    pair[1].s_addr = sides.y;
    int side, clientWord, connectStatus, tailWord, pcStatus[2];
    ASSERT_EQ(access.connect(1, 0, pair, 1, t, account, side, clientWord, connectStatus, tailWord,
                             pcStatus, err), 0);
    sockaddr_in api{};
    api.sin_family = AF_INET;
    api.sin_port = htons(sim->controlPort());
    inet_pton(AF_INET, sides.xText().c_str(), &api.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api), 0);
    const std::string request = "GET /journal?command=login HTTP/1.1\r\nHost: " + sides.xText() +
                                ":" + std::to_string(sim->controlPort()) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    close(fd);
    ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_NE(body["entries"][0]["fields"]["account"].get<std::string>().find("\xEF\xBF\xBD"),
              std::string::npos);
}
