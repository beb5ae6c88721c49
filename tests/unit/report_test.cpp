// The reporter: the line byte for byte, its length limit, the event record,
// and traces that write no record and cost nothing while tracing is off.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "outcome/report.h"
#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
using tavtest::own;

namespace {

const char kGetConfig[] = "TAV::MTL::TavMsAccess::getConfig";

// Single-digit month, day, hour, minute and second, and a two-digit millisecond count, make the
// zero padding visible: 42 has to come out as 042.
tavms::platform::LocalTime fixedLocalTime() {
    return tavms::platform::LocalTime{2024, 3, 5, 7, 8, 9, 42};
}

// What the line holds before and after its message at the fixed time.
std::string linePrefix(const char *function, int line, const char *code) {
    // The time stamp is spelled out here rather than derived from fixedLocalTime, so the two must
    // be changed together.
    return std::string("2024/03/05 07:08:09 042, , FUNC=") + function +
           ", LINE=" + std::to_string(line) + ", ErrorCode=0x" + code + ", ";
}
const std::string kLineSuffix = ", FILE=libTavMtlComm\r\n";

class Report : public ::testing::Test {
protected:
    // The member capture is constructed before this body runs, so the fixed clock is installed
    // after the capture's own set-up and before the test body.
    Report() { tavms::platform::sys.localTime = fixedLocalTime; }
    tavtest::ReportCapture capture;
};

} // namespace

TEST_F(Report, LineHoldsEveryFieldByteForByte) {
    // The code text is 16 lower-case hex digits, padded with zeros: own(10) ends in 0a, and code 0
    // still fills the whole width.
    struct Case {
        unsigned short type;
        unsigned long long code;
        const char *message;
        const char *codeText;
    } cases[] = {
        {1, own(10), "", "800000540000000a"},
        {1, own(1), "_TavMs_commonSndRcv()", "8000005400000001"},
        {4, 0, "Convert error code.", "0000000000000000"},
    };
    for (const Case &c : cases) {
        // Without this, records of earlier cases would still be counted and the check for exactly
        // one event would fail from the second case on.
        capture.clear();
        TAV::ErrCode code{c.code};
        TavMsAccessTest::report(c.type, false, &code, c.message, 321, kGetConfig);
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << c.message;
        EXPECT_EQ(events[0].line,
                  linePrefix(kGetConfig, 321, c.codeText) + c.message + kLineSuffix);
        EXPECT_EQ(events[0].type, c.type);
        EXPECT_EQ(events[0].category, 0);
        EXPECT_EQ(events[0].eventId, 2u);
    }
}

TEST_F(Report, ErrorAndInformationHelpersFormatTheirMessage) {
    TAV::ErrCode code{own(16)};
    tavms::errorReport(kGetConfig, 12, &code, "closesocket() index=%d, WSAGLE=%d", 1, 10054);
    // infoReport takes no error code, yet its line still carries the field, as sixteen zeros.
    tavms::infoReport(kGetConfig, 13, "value=%s", "x");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].line, linePrefix(kGetConfig, 12, "8000005400000010") +
                                  "closesocket() index=1, WSAGLE=10054" + kLineSuffix);
    EXPECT_EQ(events[1].type, 4);
    EXPECT_EQ(events[1].line,
              linePrefix(kGetConfig, 13, "0000000000000000") + "value=x" + kLineSuffix);
}

TEST_F(Report, LineOfAtMost1022CharactersIsWrittenLongerIsNot) {
    const std::string fixed = linePrefix(kGetConfig, 7, "8000005400000003") + kLineSuffix;
    TAV::ErrCode code{own(3)};
    for (size_t length : {size_t(1021), size_t(1022), size_t(1023), size_t(1400)}) {
        capture.clear();
        // The message pads the line to the wanted total. The fixed parts take 126 characters here,
        // so a length of 1022 needs 896 of them. They must stay shorter than the smallest length,
        // or the unsigned subtraction wraps.
        std::string message(length - fixed.size(), 'm');
        TavMsAccessTest::report(1, false, &code, message.c_str(), 7, kGetConfig);
        auto events = capture.events();
        // The limit counts the whole line, including the closing CR LF. A longer line is dropped
        // entirely, not cut short.
        if (length <= 1022) {
            ASSERT_EQ(events.size(), 1u) << length;
            EXPECT_EQ(events[0].line.size(), length);
        } else {
            EXPECT_TRUE(events.empty()) << length;
        }
    }
}

TEST_F(Report, TimeStampOfTheRealClockHasItsShape) {
    // Replaces the fixture's fixed clock with the platform's own; its value is unpredictable, so
    // just the digit layout is matched.
    tavms::platform::sys.localTime = tavms::platform::kSystem.localTime;
    TAV::ErrCode code{own(0)};
    TavMsAccessTest::report(1, false, &code, "", 1, kGetConfig);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        events[0].line,
        std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                   "[0-9]{3}, , FUNC=")))
        << events[0].line;
}

TEST(ReportTrace, WritesNoRecordAndReachesTheTraceOutputOnlyWhenOn) {
    for (bool tracing : {false, true}) {
        tavtest::ReportCapture capture(tracing);
        tavms::platform::sys.localTime = fixedLocalTime;
        TAV::ErrCode code{0};
        TavMsAccessTest::report(4, true, &code, "a trace", 55, kGetConfig);
        // The trace call must stay on the very next line, because its own line number is part of
        // the expected text.
        const int traceLine = __LINE__ + 1;
        TAVMS_TRACE(kGetConfig, "NULL ParamNum=[%d]\n", 2);
        // Holds in both passes: even with tracing on, traces go to the trace output and leave the
        // event count at zero.
        EXPECT_EQ(capture.count(), 0u);
        auto traces = capture.traces();
        if (!tracing) {
            EXPECT_TRUE(traces.empty());
            continue;
        }
        ASSERT_EQ(traces.size(), 2u);
        EXPECT_EQ(traces[0], linePrefix(kGetConfig, 55, "0000000000000000") +
                                 "a trace" + kLineSuffix);
        // A trace message begins with the file name and its own line.
        EXPECT_NE(traces[1].find(", libTavMtlComm " + std::to_string(traceLine) +
                                 " NULL ParamNum=[2]\n, FILE=libTavMtlComm\r\n"),
                  std::string::npos)
            << traces[1];
    }
}

TEST(ReportTrace, ArgumentsAreNotEvenEvaluatedWhileTracingIsOff) {
    tavtest::ReportCapture capture(false);
    int localTimeReads = 0;
    // A lambda without captures cannot name a local variable, so it reaches the counter through
    // this static pointer, which is set again on each run.
    static int *reads = nullptr;
    reads = &localTimeReads;
    tavms::platform::sys.localTime = [] {
        ++*reads;
        return fixedLocalTime();
    };
    int evaluated = 0;
    // The increment is a probe: a plain function call would evaluate it and leave 1, so 0 shows
    // that the macro checks the switch first.
    TAVMS_TRACE(kGetConfig, "%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(localTimeReads, 0);
    EXPECT_TRUE(capture.traces().empty());
}
