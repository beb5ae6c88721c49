// Accounts and groups against the scripted peer: the account request body,
// lists of records read one by one and decoded as one block, and the
// XOR-encoded account update.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>

#include "session.h"

using namespace tavtest;
using TAV::ErrCode;
namespace App = TAV::R01::App;

namespace {

constexpr unsigned long long kUntouched = 0x1234567812345678ULL;

// A list response whose header carries `key` as its requestID.
Bytes listResponse(uint8_t commandType, const Bytes &body, const RequestId &key,
                   uint64_t errorCode = 0, uint32_t announced = ~0u) {
    ResponseHeader h;
    h.commandType = commandType;
    h.dataSize = announced == ~0u ? uint32_t(body.size()) : announced;
    h.errorCode = errorCode;
    h.requestId = key;
    Bytes b = header(h);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

RequestId someKey() {
    RequestId k;
    for (int i = 0; i < 16; ++i) {
        k[i] = uint8_t(0xA0 + i * 5);
    }
    return k;
}

App::_TavAccount sampleAccount() {
    App::_TavAccount a;
    Bytes b = pattern(sizeof a, 11);
    memcpy(&a, b.data(), b.size());
    return a;
}

class Accounts : public SessionTest {
protected:
    int count = -7;
    App::_TavAccount *accounts = reinterpret_cast<App::_TavAccount *>(&count);
    App::_TavGroup *groups = reinterpret_cast<App::_TavGroup *>(&count);
};

} // namespace

// The 32-byte request: selector, the name cut to 20 characters and ended by
// a zero byte, selectorValue; sent as it is, not encoded.
TEST_F(Accounts, RequestBody) {
    struct Case {
        int selector;
        const char *name;
        int selectorValue;
        const char *sentName;
    } cases[] = {
        {1, "ABCDEFGHIJKLMNOPQRSTUVWXY", 2, "ABCDEFGHIJKLMNOPQRST"},
        {0, "op", 99, "op"},  // with selector 0 the value goes unchecked
        {0, "", -5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Script s;
        s.answer(16, Bytes());
        connectX(s);
        ASSERT_EQ(access->getAccounts(c.selector, c.name, c.selectorValue, count,
                                      &accounts, connectStatus, err),
                  0)
            << std::hex << err.code;
        EXPECT_EQ(count, 0);
        EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&accounts), err), 0);
        std::vector<Message> reqs = requestsAtEnd();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].commandType(), 16);
        EXPECT_EQ(reqs[0].lastFlag(), 1);
        Bytes expected(32, 0);
        putLE32(expected, 0, uint32_t(c.selector));
        memcpy(&expected[4], c.sentName, strlen(c.sentName));
        putLE32(expected, 28, uint32_t(c.selectorValue));
        EXPECT_EQ(reqs[0].body, expected);
    }
}

// Selectors outside 0 and 1, and a value other than 1 or 2 with selector 1,
// are refused before anything is sent; the outputs stay as they were.
TEST_F(Accounts, SelectorsOutOfRange) {
    Script s;
    connectX(s);
    const int cases[][2] = {{1, 0}, {1, 3}, {2, 1}, {-1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "/" << c[1]);
        connectStatus = -9;
        EXPECT_EQ(access->getAccounts(c[0], "name", c[1], count, &accounts,
                                      connectStatus, err),
                  -1);
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(connectStatus, -9);
        EXPECT_EQ(count, -7);
        EXPECT_EQ(accounts, reinterpret_cast<App::_TavAccount *>(&count));
    }
    EXPECT_TRUE(requestsAtEnd().empty());
}

// Two records decode as one block: the key position runs on, so the first
// byte of the second record is XOR-ed with key byte 8 (328 mod 16).
TEST_F(Accounts, TwoRecordsDecodeWithOneKeyPosition) {
    const RequestId key = someKey();
    const Bytes plain = pattern(2 * 328, 21);
    const Bytes wire = xorWith(plain, key);
    Script s;
    s.readMessage().send(listResponse(16, wire, key), 100);
    connectX(s);
    ASSERT_EQ(access->getAccounts(0, "x", 0, count, &accounts, connectStatus, err), 0)
        << std::hex << err.code;
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Bytes(accounts[0].bytes, accounts[0].bytes + 328),
              Bytes(plain.begin(), plain.begin() + 328));
    EXPECT_EQ(Bytes(accounts[1].bytes, accounts[1].bytes + 328),
              Bytes(plain.begin() + 328, plain.end()));
    EXPECT_EQ(accounts[1].bytes[0], uint8_t(wire[328] ^ key[8]));
    EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&accounts), err), 0);
    EXPECT_EQ(accounts, nullptr);
}

// A length that is no whole number of records: code 10, nothing written.
TEST_F(Accounts, PartialRecordLength) {
    Script s;
    s.answer(16, pattern(330));
    connectX(s);
    EXPECT_EQ(access->getAccounts(0, "x", 0, count, &accounts, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(10));
    EXPECT_EQ(count, -7);
    EXPECT_EQ(accounts, reinterpret_cast<App::_TavAccount *>(&count));
}

// No records: a count of 0 and a buffer the caller still releases.
TEST_F(Accounts, EmptyLists) {
    Script s;
    s.answer(16, Bytes()).answer(18, Bytes());
    connectX(s);
    ASSERT_EQ(access->getAccounts(0, "x", 0, count, &accounts, connectStatus, err), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&accounts), err), 0);
    EXPECT_EQ(err.code, kOk);
    count = -7;
    ASSERT_EQ(access->getAllGroups(count, &groups, connectStatus, err), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&groups), err), 0);
}

// Groups travel as they are; a server error still delivers every record
// and then fails with the converted code (server code 2 is code 15).
TEST_F(Accounts, GroupsWithServerError) {
    const Bytes body = pattern(3 * 64, 31);
    Script s;
    s.readMessage().send(listResponse(18, body, someKey(), 2), 50);
    connectX(s);
    EXPECT_EQ(access->getAllGroups(count, &groups, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(15));
    ASSERT_EQ(count, 3);
    EXPECT_EQ(Bytes(groups[0].bytes, groups[0].bytes + 3 * 64), body);
    EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&groups), err), 0);
    EXPECT_EQ(groups, nullptr);
    std::vector<Message> reqs = requestsAtEnd();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].commandType(), 18);
    EXPECT_EQ(reqs[0].dataSize(), 0u);
}

// A list cut short by the server: the receive fails, the count and buffer
// are the caller's (and released with freeData).
TEST_F(Accounts, ListCutShort) {
    const RequestId key = someKey();
    Bytes partial = listResponse(16, pattern(328 + 100), key, 0, 2 * 328);
    Script s;
    s.readMessage().send(partial).close();
    connectX(s);
    EXPECT_EQ(access->getAccounts(0, "x", 0, count, &accounts, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(count, 2);
    ASSERT_NE(accounts, reinterpret_cast<App::_TavAccount *>(&count));
    EXPECT_EQ(access->freeData(reinterpret_cast<void **>(&accounts), err), 0);
}

// The update body: updateKind and the account, XOR-encoded with the
// request's own id; the side codes through the first table (0x1E is 21).
TEST_F(Accounts, SetAccountEncodedBodyAndSideCodes) {
    Bytes result(24, 0);
    result[0] = 1;
    putLE64(result, 8, 0);
    putLE64(result, 16, 0x1E);
    Script s;
    s.answer(17, result);
    connectX(s);
    const App::_TavAccount account = sampleAccount();
    bool flag = false;
    ErrCode codes[2];
    codes[0].code = codes[1].code = kUntouched;
    ASSERT_EQ(access->setAccount(3, flag, account, codes, connectStatus, err), 0)
        << std::hex << err.code;
    EXPECT_TRUE(flag);
    EXPECT_EQ(codes[0].code, kOk);
    EXPECT_EQ(codes[1].code, own(21));

    std::vector<Message> reqs = requestsAtEnd();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].commandType(), 17);
    EXPECT_EQ(reqs[0].dataSize(), 332u);
    Bytes expected(4, 0);
    putLE32(expected, 0, 3);
    expected.insert(expected.end(), account.bytes, account.bytes + 328);
    EXPECT_NE(reqs[0].body, expected);
    EXPECT_EQ(xorWith(reqs[0].body, reqs[0].requestId()), expected);
}

// updateKind outside 1 to 4 is refused before anything is sent; the side
// codes read success.
TEST_F(Accounts, SetAccountKindOutOfRange) {
    Script s;
    connectX(s);
    const App::_TavAccount account = sampleAccount();
    for (int kind : {0, 5}) {
        SCOPED_TRACE(kind);
        bool flag = false;
        ErrCode codes[2];
        codes[0].code = codes[1].code = kUntouched;
        EXPECT_EQ(access->setAccount(kind, flag, account, codes, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(codes[0].code, kOk);
        EXPECT_EQ(codes[1].code, kOk);
        EXPECT_FALSE(flag);
    }
    EXPECT_TRUE(requestsAtEnd().empty());
}

// Null pointer arguments are refused with code 1 before anything is sent.
TEST_F(Accounts, NullPointerArguments) {
    Script s;
    connectX(s);
    bool flag = false;
    EXPECT_EQ(access->getAccounts(0, nullptr, 0, count, &accounts, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(access->getAccounts(0, "x", 0, count, nullptr, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(access->getAllGroups(count, nullptr, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(access->setAccount(1, flag, sampleAccount(), nullptr, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(requestsAtEnd().empty());
}
