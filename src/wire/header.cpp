// Building request headers, with the time they are sent.
#include <string.h>

#include "outcome/codes.h"
#include "outcome/report.h"
#include "platform/platform.h"
#include "wire_bytes.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kSetHeader[] = TAVMS_FUNCTION(_TavMsSetHeader);
} // namespace

int TavMsAccess::_TavMsSetHeader(unsigned char *sndHead,
                                 const unsigned char *requestID,
                                 unsigned char commandType,
                                 unsigned char cancelFlag, unsigned int partNo,
                                 unsigned int lastPartNo, unsigned int dataSize,
                                 unsigned int addDataSize, TAV::ErrCode &err) {
    namespace h = tavms::header;
    // Clears the fields that are not set below, such as the error code, so no stale bytes of the
    // buffer are sent.
    memset(sndHead, 0, h::kSize);
    tavms::writeLE32(sndHead + h::kVersion, h::kCurrentVersion);
    if (requestID != nullptr) {
        memcpy(sndHead + h::kRequestId, requestID, h::kRequestIdSize);
    } else {
        // The caller can read the generated id back from sndHead.
        tavms::platform::sys.uuidCreate(sndHead + h::kRequestId);
    }
    sndHead[h::kCommandType] = commandType;
    sndHead[h::kCancelFlag] = cancelFlag;
    // Part 2 of 3 gives 0 and part 3 of 3 gives 1; a cancel at part 2 also gives 1, since no
    // further part follows.
    sndHead[h::kLastFlag] = (cancelFlag == 1 || partNo == lastPartNo) ? 1 : 0;
    tavms::writeLE32(sndHead + h::kDataSize, dataSize);
    TAVMS_TRACE(kSetHeader, "commandType=[%d] dataSize=[%u]\n", commandType,
                dataSize);
    tavms::writeLE32(sndHead + h::kAddDataSize, addDataSize);
    long long timeStamp[2];
    if (_TavMsGettimeofday(timeStamp) != 0) {
        return tavms::fail(kSetHeader, __LINE__, err, tavms::kInternal);
    }
    tavms::writeLE64(sndHead + h::kSeconds, (unsigned long long)timeStamp[0]);
    tavms::writeLE64(sndHead + h::kNanoseconds,
                     (unsigned long long)timeStamp[1]);
    return 0;
}

int TavMsAccess::_TavMsGettimeofday(long long *timeStamp) {
    int64_t seconds = 0;
    unsigned int milliseconds = 0;
    if (tavms::platform::sys.utcTime(&seconds, &milliseconds) != 0) {
        return -1;
    }
    TAVMS_TRACE(TAVMS_FUNCTION(_TavMsGettimeofday), "time=[%lld] millitm=[%u]\n",
                (long long)seconds, milliseconds);
    timeStamp[0] = seconds;
    timeStamp[1] = (long long)milliseconds * 1000000LL;
    return 0;
}

} // namespace MTL
} // namespace TAV
