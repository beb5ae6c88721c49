// One request/response exchange on a connected object: what is sent, the
// checks of the response header, the server's verdict, and what a request
// costs.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccess;
using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

// Body size that the peer's answers to command 12 and the exchanges of that command share. The
// header check compares the two for equality, and the expected messages further down spell the
// number out as 1592, so those texts have to change along with it.
constexpr int kConfigResponse = 1592;

// The hooks below are lambdas without captures, so they count in globals. The values outlive a
// test, which is why they are set to zero before use.
std::atomic<int> sends{0};
std::atomic<int> allocations{0};
std::atomic<int> localTimeReads{0};
std::atomic<int> traceWrites{0};

// Counts calls, not bytes, and forwards each to the system table, so the peer still gets the data.
// Callers declare a SeamScope first, because this overwrites an entry of the shared table.
void countSends() {
    sends = 0;
    p::sys.socketSend = [](p::Socket s, const void *data, size_t length) {
        ++sends;
        return p::kSystem.socketSend(s, data, length);
    };
}

// Fixture for a single exchange. The helper below fills rcvData, while the status and error code
// land in the members connectStatus and err, where the tests check them after the call.
class Exchange : public SessionTest {
protected:
    // Every request starts from success, as the call frame leaves it.
    Exchange() { err.code = kOk; }
    // One exchange of `commandType` with an optional body and a response
    // body of `rcvSize` bytes.
    int exchange(unsigned char commandType, int rcvSize, const Bytes &body = Bytes(),
                 void *encData = nullptr, bool withRcvHead = true) {
        // Keeps at least one byte, so that data() points at real storage even when no body is
        // expected. The 0xEE fill shows afterwards whether the call wrote into the buffer.
        rcvData.assign(size_t(rcvSize > 0 ? rcvSize : 1), 0xEE);
        // An empty body is passed as null with length 0. A null encData sends the body as it is,
        // and a null response header makes the call return after the send.
        return TavMsAccessTest::exchange(
            *access, sndHead, withRcvHead ? rcvHead : nullptr, nullptr, commandType,
            0, 0, 0, unsigned(body.size()), 0, body.empty() ? nullptr : body.data(),
            encData, rcvSize, rcvData.data(), connectStatus, err);
    }
    // A fresh object connected to a fresh connection of the X peer.
    void reconnectWith(const Script &afterLogin,
                       const TAV::R01::App::TAVMTLTUNEPARAM &t = tune(2)) {
        // A failed exchange can leave unread bytes on the stream, so a following case needs its
        // own object and connection to start in step.
        access.reset(new TavMsAccess(testGuid()));
        connectX(afterLogin, t);
    }

    unsigned char sndHead[64];
    unsigned char rcvHead[64];
    Bytes rcvData;
};

} // namespace

// Without a connection the status is 1, whereas the failures on a connected object below give 3.
// The connection check fails before anything is sent, and both it and the exchange add a report
// line.
TEST_F(Exchange, NotConnectedFailsWithCode16AndSendsNothing) {
    SeamScope seam;
    countSends();
    ReportCapture capture;
    err.code = kOk;
    EXPECT_EQ(exchange(12, kConfigResponse), -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(connectStatus, 1);
    EXPECT_EQ(sends, 0);
    EXPECT_TRUE(capture.has(1, "_TavMs_SetConnectStat", ""));
    EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", "_TavMs_SetConnectStat()"));
}

// One connection serves both cases, because neither gets as far as sending and the stream stays
// untouched.
TEST_F(Exchange, FailuresBeforeTheHeaderIsSentNameTheFailedStep) {
    connectX(Script());
    struct Case {
        const char *what;
        unsigned char commandType;
        bool noTime;
        const char *message;
    } cases[] = {
        {"command type outside the catalogue", 99, false, "_TavMs_getReqType()"},
        {"time not available", 12, true, "_TavMsSetHeader()"},
    };
    for (const Case &c : cases) {
        SeamScope seam;
        countSends();
        if (c.noTime) {
            // Fails without writing to its outputs, so the header cannot be given a time.
            p::sys.utcTime = [](int64_t *, unsigned *) { return -1; };
        }
        ReportCapture capture;
        err.code = kOk;
        // A value the call does not produce here, so the 3 checked below must have been written by
        // this call and not left over from the previous case.
        connectStatus = -9;
        EXPECT_EQ(exchange(c.commandType, kConfigResponse), -1) << c.what;
        EXPECT_EQ(err.code, own(10)) << c.what;
        EXPECT_EQ(connectStatus, 3) << c.what;
        EXPECT_EQ(sends, 0) << c.what;
        EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", c.message)) << c.what;
    }
}

// The send is replaced only after connecting, since the login has to send through the same entry.
TEST_F(Exchange, SendFailingOnTheConnectionGivesCode16) {
    connectX(Script());
    SeamScope seam;
    p::sys.socketSend = [](p::Socket, const void *, size_t) -> long { return -1; };
    ReportCapture capture;
    EXPECT_EQ(exchange(12, kConfigResponse), -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(connectStatus, 3);
    EXPECT_TRUE(capture.has(1, "_TavMs_snd", ""));
    EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", "_TavMs_snd()"));
}

TEST_F(Exchange, EncodingFailureAfterTheHeaderGivesCode10) {
    connectX(Script());
    SeamScope seam;
    countSends();
    // The header goes out from its own buffer; the first block is the key
    // copy.
    countingSeam::install();
    countingSeam::failNth(CallKind::kHeap, 1);
    ReportCapture capture;
    Bytes body = pattern(332);
    Bytes encoded(332, 0);
    EXPECT_EQ(exchange(17, 24, body, encoded.data()), -1);
    EXPECT_EQ(err.code, own(10));
    // The single send is the header. The body it announces never follows, because encoding comes
    // between the two.
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(capture.has(1, "_TavMs_encrypt", "Failed (INT8*)malloc( keyNum )"));
    auto lines = capture.linesOf("_TavMs_commonSndRcv");
    // The exchange adds one line with an empty message; the failed allocation is named only by the
    // line of the encoding step.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "");
}

// A wrong command type gives two header lines, the mismatch and then an empty one, while a wrong
// size gives just one. The size must match exactly: 1500 bytes are refused although they would fit
// into the 1592 asked for.
TEST_F(Exchange, ResponseHeaderThatDoesNotMatchFailsWithCode10) {
    startPeers();
    struct Case {
        const char *what;
        Bytes reply;
        int rcvSize;
        std::vector<std::string> headMessages;
    } cases[] = {
        {"wrong command type", response(11, pattern(kConfigResponse)), kConfigResponse,
         {"Command Type is not collect. expected=12, actual=11", ""}},
        {"wrong data size", response(12, pattern(1500)), kConfigResponse,
         {"Receive data size is not collect. expected=1592, actual=1500"}},
        {"body where none is expected", response(12, pattern(4)), 0,
         {"Receive data size is not collect. expected=0, actual=4"}},
    };
    for (const Case &c : cases) {
        reconnectWith(Script().readMessage().send(c.reply));
        ReportCapture capture;
        err.code = kOk;
        EXPECT_EQ(exchange(12, c.rcvSize), -1) << c.what;
        EXPECT_EQ(err.code, own(10)) << c.what;
        EXPECT_EQ(connectStatus, 3) << c.what;
        // The fill is intact, so a refused response leaves the caller's buffer alone. In the case
        // without a body this compares the single spare byte.
        EXPECT_EQ(rcvData, Bytes(rcvData.size(), 0xEE)) << c.what;
        auto lines = capture.linesOf("_TavMs_commnHeadRcv");
        // Stops the test on a different count, as the loop below indexes both lists together.
        ASSERT_EQ(lines.size(), c.headMessages.size()) << c.what;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(messageOf(lines[i]), c.headMessages[i]) << c.what;
            EXPECT_EQ(codeOf(lines[i]), own(10)) << c.what;
        }
        EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", "_TavMs_commnHeadRcv()"))
            << c.what;
    }
}

// The server's code decides the result whatever was held before: 0 turns a held own(3) into kOk, 2
// becomes own(15), and 0x8000005400000000, whose low half is zero, becomes own(10). The call
// returns 0 in every case, so the caller has to look at the code as well.
TEST_F(Exchange, ServerVerdictReplacesTheCodeAndTheBodyIsAlwaysRead) {
    struct Case {
        unsigned long long held;
        unsigned long long serverCode;
        unsigned long long expected;
    } cases[] = {
        {kOk, 0, kOk},
        {kOk, 0x0000000000000002ULL, own(15)},
        {own(3), 0x800000540000000FULL, own(15)},
        {kOk, 0x8000005400000000ULL, own(10)},
        {own(3), 0, kOk},
    };
    Script s;
    // Gives each answer a different body, so a response read out of turn would show. The seed
    // restarts at 1 before the exchanges to produce the same sequence again.
    uint8_t seed = 1;
    for (const Case &c : cases) {
        s.answer(12, pattern(kConfigResponse, seed++), c.serverCode);
    }
    connectX(s);
    seed = 1;
    for (const Case &c : cases) {
        ReportCapture capture;
        err.code = c.held;
        const Bytes body = pattern(kConfigResponse, seed++);
        EXPECT_EQ(exchange(12, kConfigResponse), 0) << std::hex << c.serverCode;
        EXPECT_EQ(err.code, c.expected) << std::hex << c.serverCode;
        // Read also when the server failed the request: the next exchange
        // finds its own response next on the stream.
        EXPECT_EQ(rcvData, body) << std::hex << c.serverCode;
        // A line is expected if either the held or the resulting code is a failure. The last case
        // is therefore reported although it ends with kOk.
        EXPECT_EQ(capture.has(1, "_TavMs_commnHeadRcv", ""),
                  c.held != kOk || c.expected != kOk)
            << std::hex << c.serverCode;
    }
    EXPECT_EQ(requests().size(), sizeof cases / sizeof cases[0]);
}

TEST_F(Exchange, ResponseIsAcceptedWhateverItsRequestId) {
    ResponseHeader h;
    h.commandType = 19;
    h.dataSize = 8;
    // A fixed id that is not taken from the request; only the command type and the size are made
    // to match.
    h.requestId.fill(0x77);
    Bytes reply = header(h);
    const Bytes body = pattern(8);
    reply.insert(reply.end(), body.begin(), body.end());
    connectX(Script().readMessage().send(reply));
    EXPECT_EQ(exchange(19, 8), 0);
    EXPECT_EQ(err.code, kOk);
    EXPECT_EQ(rcvData, body);
}

TEST_F(Exchange, WithoutResponseHeaderItReturnsRightAfterTheSend) {
    connectX(Script().readMessage().send(response(20, {})), tune(2));
    const Bytes body = pattern(180);
    {
        // The scope ends with this block, before the response header is read by hand below.
        SeamScope seam;
        countingSeam::install();
        EXPECT_EQ(exchange(20, 0, body, nullptr, false), 0);
        // It neither waited for the response nor read any of it.
        for (const AskedWait &w : countingSeam::books().waits()) {
            EXPECT_TRUE(w.forWrite) << "a wait of " << w.seconds << " s to receive";
        }
        EXPECT_EQ(countingSeam::books().receives.load(), 0);
    }
    EXPECT_EQ(err.code, kOk);
    // Nothing was read: the response header is still there for the caller.
    EXPECT_EQ(TavMsAccessTest::headRcv(*access, TavMsAccessTest::socket(*access), rcvHead,
                                       20, 0, 1, err),
              0);
    // Byte 36 of the header carries the command type. The exchange was given no header buffer, so
    // this value comes from the separate read.
    EXPECT_EQ(rcvHead[36], 20);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, body);
}

// Calls the exchange directly to keep hold of the source buffer. The encoded bytes go into the
// second buffer, which must equal what the peer received.
TEST_F(Exchange, EncodedBodyGoesOutAndTheSourceStaysAsItWas) {
    connectX(Script().answer(17, pattern(24)));
    const Bytes body = pattern(332, 5);
    Bytes source = body;
    Bytes encoded(332, 0);
    rcvData.assign(24, 0);
    ASSERT_EQ(TavMsAccessTest::exchange(*access, sndHead, rcvHead, nullptr, 17, 0, 0, 0,
                                        332, 0, source.data(), encoded.data(), 24,
                                        rcvData.data(), connectStatus, err),
              0);
    EXPECT_EQ(source, body);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head, Bytes(sndHead, sndHead + 64)) << "sndHead holds the header as sent";
    // The body is combined by exclusive or with the request id, which is taken from the header
    // that arrived, so the test need not know it in advance.
    EXPECT_EQ(reqs[0].body, xorWith(body, reqs[0].requestId()));
    EXPECT_EQ(encoded, reqs[0].body);
}

// With a deadline of 1 s the peer falls silent before the header or after it. Both give own(3),
// and only the report lines tell which part was missing.
TEST_F(Exchange, TransferFailuresAfterTheSendKeepConnectStatus3) {
    startPeers();
    struct Case {
        const char *what;
        Script script;
        std::string headMessage;  // "" = no response-header line
        const char *exchangeMessage;
    } cases[] = {
        {"no response header", Script().readMessage().stall(), "_TavMs_rcv()",
         "_TavMs_commnHeadRcv()"},
        {"no response body",
         Script().readMessage().send(header({12, kConfigResponse, 0, {}, 1})).stall(), "",
         "_TavMs_rcv()"},
    };
    for (const Case &c : cases) {
        reconnectWith(c.script, tune(1));
        ReportCapture capture;
        err.code = kOk;
        EXPECT_EQ(exchange(12, kConfigResponse), -1) << c.what;
        EXPECT_EQ(err.code, own(3)) << c.what;
        EXPECT_EQ(connectStatus, 3) << c.what;
        EXPECT_TRUE(capture.has(1, "_TavMs_rcv", "select() timeout. tv.tv_sec=1, tv.tv_usec=0"))
            << c.what;
        // In the second case the header arrives whole and announces 1592 bytes, so the header step
        // must not report anything.
        EXPECT_EQ(capture.has(1, "_TavMs_commnHeadRcv", c.headMessage),
                  !c.headMessage.empty())
            << c.what;
        EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", c.exchangeMessage)) << c.what;
    }
}

// The hooks go in after connecting, so only the request itself is counted, and the allocation
// count covers just the blocks taken through the replaced entry.
TEST_F(Exchange, OneRequestCostsNoHeapBlockAndNoReport) {
    connectX(Script().answer(12, pattern(kConfigResponse)));
    SeamScope seam;
    allocations = 0;
    localTimeReads = 0;
    traceWrites = 0;
    p::traceEnabled = false;
    p::sys.memAlloc = [](size_t size) {
        ++allocations;
        return p::kSystem.memAlloc(size);
    };
    // Every report reads the local time first, formatted or not.
    p::sys.localTime = [] {
        ++localTimeReads;
        return p::kSystem.localTime();
    };
    p::sys.traceOutput = [](const char *) { ++traceWrites; };
    TAV::R01::App::_TavConfig config;
    int word = 0;
    ASSERT_EQ(access->getConfig(config, word, connectStatus, err), 0);
    EXPECT_EQ(allocations, 0) << "the header and the body are staged on the stack";
    EXPECT_EQ(localTimeReads, 0);
    EXPECT_EQ(traceWrites, 0);
}
