// The null-pointer check and the release of buffers handed to the caller.
#include <stdarg.h>

#include "outcome/codes.h"
#include "outcome/report.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kChkParamNull[] = TAVMS_FUNCTION(_TavMs_chkParamNull);
constexpr const char kFreeData[] = TAVMS_FUNCTION(freeData);
constexpr int kMaxCheckedPointers = 99;
// The ParamNum of a list that runs past the pointers checked: the number
// the next null would have had.
constexpr int kParamNumPastLimit = kMaxCheckedPointers + 2;
} // namespace

int TavMsAccess::_TavMs_chkParamNull(int *ParamNum, ...) {
    *ParamNum = 0;
    va_list args;
    va_start(args, ParamNum);
    int result = -1;
    int n = 1;
    for (; n <= kMaxCheckedPointers; ++n) {
        void *p = va_arg(args, void *);
        if (p == nullptr) {
            TAVMS_ERROR_NOCODE(kChkParamNull, "va_arg( p, void* ) is NULL.");
            *ParamNum = n + 1;
            break;
        }
        if (p == static_cast<void *>(&_paramListEnd)) {
            TAVMS_TRACE(kChkParamNull, "%s", "");
            result = 0;
            break;
        }
    }
    va_end(args);
    if (n > kMaxCheckedPointers) {
        TAVMS_ERROR_NOCODE(kChkParamNull, "Param check failed.");
        *ParamNum = kParamNumPastLimit;
    }
    return result;
}

int TavMsAccess::freeData(void **data, TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    int paramNum = 0;
    // A null `data` is refused like a null buffer: there is nothing to free
    // and nothing to clear.
    if (data == nullptr ||
        _TavMs_chkParamNull(&paramNum, *data, &_paramListEnd) != 0) {
        TAVMS_TRACE(kFreeData, "NULL ParamNum=[%d]\n", data ? paramNum : 1);
        return tavms::fail(kFreeData, __LINE__, err, tavms::kBadArgument);
    }
    tavms::platform::sys.memFree(*data);
    *data = nullptr;
    return 0;
}

} // namespace MTL
} // namespace TAV
