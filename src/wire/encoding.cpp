// The XOR body encoding keyed with a request id, and the GUID text of
// trace lines.
#include <stdio.h>
#include <string.h>

#include "outcome/report.h"
#include "platform/platform.h"
#include "wire_bytes.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

int TavMsAccess::_TavMs_encrypt(const unsigned char *src, unsigned char *dst,
                                int length, const unsigned char *key) {
    const int keyNum = tavms::header::kRequestIdSize;
    unsigned char *copy =
        static_cast<unsigned char *>(tavms::platform::sys.memAlloc(keyNum));
    if (copy == nullptr) {
        TAVMS_ERROR_NOCODE(TAVMS_FUNCTION(_TavMs_encrypt),
                           "Failed (INT8*)malloc( keyNum )");
        return -1;
    }
    memcpy(copy, key, keyNum);
    // Each source byte is read before the destination byte of the same
    // index is written, so the destination may be the source itself.
    for (int i = 0; i < length; ++i) {
        dst[i] = static_cast<unsigned char>(src[i] ^ copy[i % keyNum]);
    }
    tavms::platform::sys.memFree(copy);
    return 0;
}

char *TavMsAccess::_TavMs_guidText(const _GUID *guid) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(guid);
    // The sizes printed are those of the Windows types the text names,
    // which are the same on every build.
    constexpr long kGuidSize = 16;
    constexpr long kUint32Size = 4;
    static_assert(sizeof(_GUID) == size_t(kGuidSize), "a GUID is 16 bytes");
    snprintf(_guidText, sizeof _guidText,
             "sizeof(GUID)=[%ld] sizeof(UINT32)=[%ld] %lx - %lx - %lx - %lx",
             kGuidSize, kUint32Size, (unsigned long)tavms::readLE32(b),
             (unsigned long)tavms::readLE32(b + 4),
             (unsigned long)tavms::readLE32(b + 8),
             (unsigned long)tavms::readLE32(b + 12));
    return _guidText;
}

} // namespace MTL
} // namespace TAV
