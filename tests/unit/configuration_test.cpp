// The configuration, status and domain requests against the scripted peer:
// what each puts on the wire, which response bytes land in which output,
// and what a failure leaves behind.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>

#include "session.h"

using namespace tavtest;
using TAV::ErrCode;
namespace App = TAV::R01::App;

namespace {

constexpr unsigned long long kUntouched = 0x1234567812345678ULL;
constexpr unsigned char kFill = 0xEE;

// Every output any of the seven requests writes, filled with a value no
// response produces so that an untouched output shows.
struct Outputs {
    App::_TavConfig config;
    App::_TavDisplayData display;
    App::_TavPingResult ping;
    App::_TavCurrentDomain domains[2];
    int word = -7;
    bool flag = false;
    ErrCode codes[2];
    Outputs() {
        memset(&config, kFill, sizeof config);
        memset(&display, kFill, sizeof display);
        memset(&ping, kFill, sizeof ping);
        memset(domains, kFill, sizeof domains);
        codes[0].code = kUntouched;
        codes[1].code = kUntouched;
    }
    bool untouched() const {
        Outputs fresh;
        return memcmp(&config, &fresh.config, sizeof config) == 0 &&
               memcmp(&display, &fresh.display, sizeof display) == 0 &&
               memcmp(&ping, &fresh.ping, sizeof ping) == 0 &&
               memcmp(domains, fresh.domains, sizeof domains) == 0 &&
               word == -7 && !flag && codes[0].code == kUntouched &&
               codes[1].code == kUntouched;
    }
};

// The caller's records that go out as request bodies.
struct Inputs {
    App::_TavConfig config;
    App::_TavDomain domain;
    App::_TavOperation operation;
    Inputs() {
        Bytes c = pattern(sizeof config, 3), d = pattern(sizeof domain, 4),
              o = pattern(sizeof operation, 5);
        memcpy(&config, c.data(), c.size());
        memcpy(&domain, d.data(), d.size());
        memcpy(&operation, o.data(), o.size());
    }
};

using Call = std::function<int(TAV::MTL::TavMsAccess &, const Inputs &,
                               Outputs &, int &, ErrCode &)>;

int callGetConfig(TAV::MTL::TavMsAccess &a, const Inputs &, Outputs &o,
                  int &cs, ErrCode &e) {
    return a.getConfig(o.config, o.word, cs, e);
}
int callSetConfig(TAV::MTL::TavMsAccess &a, const Inputs &in, Outputs &o,
                  int &cs, ErrCode &e) {
    return a.setConfig(in.config, 0xAB, 1, o.flag, cs, o.codes, e);
}
int callGetDisplayData(TAV::MTL::TavMsAccess &a, const Inputs &, Outputs &o,
                       int &cs, ErrCode &e) {
    return a.getDisplayData(o.display, cs, e);
}
int callGetPingResult(TAV::MTL::TavMsAccess &a, const Inputs &, Outputs &o,
                      int &cs, ErrCode &e) {
    return a.getPingResult(o.ping, cs, e);
}
int callGetCurrentDomain(TAV::MTL::TavMsAccess &a, const Inputs &, Outputs &o,
                         int &cs, ErrCode &e) {
    return a.getCurrentDomain(o.flag, o.domains, cs, o.codes, e);
}
int callSetDomain(TAV::MTL::TavMsAccess &a, const Inputs &in, Outputs &o,
                  int &cs, ErrCode &e) {
    return a.setDomain(in.domain, o.flag, o.codes, cs, e);
}
int callRequestOperation(TAV::MTL::TavMsAccess &a, const Inputs &in, Outputs &,
                         int &cs, ErrCode &e) {
    return a.requestOperation(in.operation, cs, e);
}

Bytes bytesOf(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

// A per-side result body: flag byte set, side codes 0 (success) and 0x1E
// (code 21 through the first table).
Bytes sideResult(size_t size, size_t flagAt, size_t codesAt) {
    Bytes b = pattern(size, 9);
    b[flagAt] = 1;
    putLE64(b, codesAt, 0);
    putLE64(b, codesAt + 8, 0x1E);
    return b;
}

struct RequestCase {
    const char *name;
    uint8_t commandType;
    Call call;
    // The request body the caller's inputs must produce.
    std::function<Bytes(const Inputs &)> requestBody;
    Bytes response;
};

Bytes configEnvelope(const Inputs &in) {
    Bytes b = bytesOf(&in.config, sizeof in.config);
    const uint8_t tail[8] = {0xAB, 0, 0, 0, 1, 0, 0, 0};
    b.insert(b.end(), tail, tail + 8);
    return b;
}

std::vector<RequestCase> requestCases() {
    auto none = [](const Inputs &) { return Bytes(); };
    return {
        {"getConfig", 12, callGetConfig, none, pattern(1592, 1)},
        {"setConfig", 13, callSetConfig, configEnvelope, sideResult(24, 0, 8)},
        {"getDisplayData", 11, callGetDisplayData, none, pattern(1376, 2)},
        {"getPingResult", 19, callGetPingResult, none, pattern(6176, 3)},
        {"getCurrentDomain", 21, callGetCurrentDomain, none,
         sideResult(552, 528, 536)},
        {"setDomain", 15, callSetDomain,
         [](const Inputs &in) { return bytesOf(&in.domain, sizeof in.domain); },
         sideResult(24, 0, 8)},
        {"requestOperation", 20, callRequestOperation,
         [](const Inputs &in) {
             return bytesOf(&in.operation, sizeof in.operation);
         },
         Bytes()},
    };
}

const RequestCase &caseNamed(const std::string &name) {
    static const std::vector<RequestCase> cases = requestCases();
    for (const RequestCase &c : cases) {
        if (name == c.name) {
            return c;
        }
    }
    throw std::logic_error("no request case " + name);
}

class Configuration : public SessionTest {
protected:
    // A fresh object and no peer, and outputs not yet written.
    void restart() {
        SessionTest::restart();
        out = Outputs();
    }

    Inputs in;
    Outputs out;
};

} // namespace

// Each request: one message of its command type with a fresh id, flags of a
// plain request and the body its arguments make; each output from the
// bytes of the response its layout names.
TEST_F(Configuration, EachRequestOnTheWireAndItsOutputs) {
    for (const RequestCase &c : requestCases()) {
        SCOPED_TRACE(c.name);
        restart();
        Script s;
        s.answer(c.commandType, c.response);
        connectX(s);

        ASSERT_EQ(c.call(*access, in, out, connectStatus, err), 0)
            << std::hex << err.code;
        EXPECT_EQ(err.code, kOk);
        EXPECT_EQ(connectStatus, 3);

        std::vector<Message> reqs = requestsAtEnd();
        ASSERT_EQ(reqs.size(), 1u);
        const Message &m = reqs[0];
        Bytes body = c.requestBody(in);
        EXPECT_EQ(m.commandType(), c.commandType);
        EXPECT_EQ(m.dataSize(), body.size());
        EXPECT_EQ(m.body, body);
        EXPECT_EQ(m.cancelFlag(), 0);
        EXPECT_EQ(m.lastFlag(), 1);
        EXPECT_EQ(m.addDataSize(), 0u);
        EXPECT_EQ(m.errorCode(), 0u);
        EXPECT_EQ(le32(&m.head[16]), 1u);

        const Bytes &r = c.response;
        switch (c.commandType) {
        case 12:
            EXPECT_EQ(bytesOf(&out.config, 1584), Bytes(r.begin(), r.begin() + 1584));
            EXPECT_EQ(uint32_t(out.word), le32(&r[1584]));
            break;
        case 11:
            EXPECT_EQ(bytesOf(&out.display, 1376), r);
            break;
        case 19:
            EXPECT_EQ(bytesOf(&out.ping, 6176), r);
            break;
        case 21:
            EXPECT_EQ(bytesOf(out.domains, 528), Bytes(r.begin(), r.begin() + 528));
            EXPECT_TRUE(out.flag);
            EXPECT_EQ(out.codes[0].code, kOk);
            EXPECT_EQ(out.codes[1].code, own(21));
            break;
        case 13:
        case 15:
            EXPECT_TRUE(out.flag);
            EXPECT_EQ(out.codes[0].code, kOk);
            EXPECT_EQ(out.codes[1].code, own(21));
            break;
        }
    }
}

// Two requests in a row ask with two different ids.
TEST_F(Configuration, EveryRequestCarriesAFreshId) {
    Script s;
    s.answer(12, pattern(1592)).answer(12, pattern(1592));
    connectX(s);
    ASSERT_EQ(access->getConfig(out.config, out.word, connectStatus, err), 0);
    ASSERT_EQ(access->getConfig(out.config, out.word, connectStatus, err), 0);
    std::vector<Message> reqs = requestsAtEnd();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].requestId(), reqs[1].requestId());
}

// The flag byte is read as a truth value; a zero flag with two zero codes
// reads false and two successes.
TEST_F(Configuration, ZeroFlagAndZeroSideCodes) {
    Script s;
    s.answer(15, Bytes(24, 0));
    connectX(s);
    out.flag = true;
    ASSERT_EQ(access->setDomain(in.domain, out.flag, out.codes, connectStatus, err), 0);
    EXPECT_FALSE(out.flag);
    EXPECT_EQ(out.codes[0].code, kOk);
    EXPECT_EQ(out.codes[1].code, kOk);
}

// A response announcing a body of the wrong length fails the exchange
// before anything reaches the outputs.
TEST_F(Configuration, WrongResponseSizeLeavesOutputsUntouched) {
    struct Case {
        const char *name;
        size_t announced;
    } cases[] = {{"getConfig", 1591}, {"requestOperation", 4},
                 {"getCurrentDomain", 551}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const RequestCase &rc = caseNamed(c.name);
        Script s;
        s.answer(rc.commandType, pattern(c.announced));
        connectX(s);
        EXPECT_EQ(rc.call(*access, in, out, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(10));
        EXPECT_EQ(connectStatus, 3);
        EXPECT_TRUE(out.untouched());
    }
}

// The server refuses with a full body: every output but those of
// getCurrentDomain is written, and the call fails with the converted code
// (server code 2 becomes code 15).
TEST_F(Configuration, ServerErrorWithFullBody) {
    struct Case {
        const char *name;
        bool written;
    } cases[] = {{"getConfig", true},        {"setConfig", true},
                 {"getDisplayData", true},   {"getPingResult", true},
                 {"setDomain", true},        {"getCurrentDomain", false},
                 {"requestOperation", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const RequestCase &rc = caseNamed(c.name);
        Script s;
        s.answer(rc.commandType, rc.response, 2);
        connectX(s);
        EXPECT_EQ(rc.call(*access, in, out, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(15));
        EXPECT_EQ(out.untouched(), !c.written);
    }
    // The values written are those of the response.
    const Bytes &r = caseNamed("getConfig").response;
    restart();
    Script s;
    s.answer(12, r, 2);
    connectX(s);
    EXPECT_EQ(access->getConfig(out.config, out.word, connectStatus, err), -1);
    EXPECT_EQ(bytesOf(&out.config, 1584), Bytes(r.begin(), r.begin() + 1584));
    EXPECT_EQ(uint32_t(out.word), le32(&r[1584]));
}

// setConfig's int argument must be 0 or 1; anything else is refused before
// the request goes out, and nothing reaches the outputs.
TEST_F(Configuration, SetConfigModeOutOfRange) {
    Script s;
    connectX(s);
    for (int mode : {2, -1}) {
        SCOPED_TRACE(mode);
        out = Outputs();
        connectStatus = -9;
        EXPECT_EQ(access->setConfig(in.config, 0xAB, mode, out.flag, connectStatus,
                                    out.codes, err),
                  -1);
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(connectStatus, -9);
        EXPECT_TRUE(out.untouched());
    }
    EXPECT_TRUE(requestsAtEnd().empty());
}

// A mode out of range is refused before the side codes are looked at: a
// call wrong in both ways is reported for its mode, with no null check.
TEST_F(Configuration, SetConfigModeIsCheckedBeforeTheSideCodes) {
    Script s;
    connectX(s);
    ReportCapture capture(true);
    EXPECT_EQ(access->setConfig(in.config, 0xAB, 2, out.flag, connectStatus, nullptr, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_TRUE(capture.has(1, "setConfig", ""));
    for (const std::string &t : capture.traces()) {
        EXPECT_EQ(t.find("NULL ParamNum=["), std::string::npos) << t;
    }
    EXPECT_TRUE(requestsAtEnd().empty());
}

// Null pointer arguments are refused with code 1 before anything is sent.
TEST_F(Configuration, NullPointerArguments) {
    Script s;
    connectX(s);
    ReportCapture capture(true);
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"setDomain",
         [&] { return access->setDomain(in.domain, out.flag, nullptr, connectStatus, err); }},
        {"getCurrentDomain",
         [&] { return access->getCurrentDomain(out.flag, nullptr, connectStatus, out.codes, err); }},
        {"getCurrentDomain",
         [&] { return access->getCurrentDomain(out.flag, out.domains, connectStatus, nullptr, err); }},
        {"setConfig",
         [&] { return access->setConfig(in.config, 1, 0, out.flag, connectStatus, nullptr, err); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        connectStatus = -9;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(connectStatus, -9);
        EXPECT_TRUE(capture.has(1, c.name, ""));
        bool traced = false;
        for (const std::string &t : capture.traces()) {
            traced = traced || (functionOf(t) == std::string("TAV::MTL::TavMsAccess::") + c.name &&
                                t.find("NULL ParamNum=[") != std::string::npos);
        }
        EXPECT_TRUE(traced);
    }
    EXPECT_TRUE(requestsAtEnd().empty());
}

// A failed exchange of setConfig or setDomain still converts the side codes
// of the (never filled) response: both read success; the flag stays.
TEST_F(Configuration, FailedExchangeLeavesSideCodesAtSuccess) {
    for (const char *name : {"setConfig", "setDomain"}) {
        SCOPED_TRACE(name);
        restart();
        Script s;
        s.readMessage().close();
        connectX(s);
        EXPECT_EQ(caseNamed(name).call(*access, in, out, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(16));
        EXPECT_EQ(connectStatus, 3);
        EXPECT_EQ(out.codes[0].code, kOk);
        EXPECT_EQ(out.codes[1].code, kOk);
        EXPECT_FALSE(out.flag);
    }
}

// Without a connection every request fails in the exchange with code 16 and
// reports connectStatus 1.
TEST_F(Configuration, NotConnected) {
    for (const RequestCase &c : requestCases()) {
        SCOPED_TRACE(c.name);
        out = Outputs();
        connectStatus = -9;
        EXPECT_EQ(c.call(*access, in, out, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(16));
        EXPECT_EQ(connectStatus, 1);
    }
}
