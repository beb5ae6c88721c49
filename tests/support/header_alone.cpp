// The public header compiles on its own: nothing before it, and only the
// public include directories on the path.
#include "TavMsAccess.h"

int tavmtlHeaderAlone() {
    TAV::ErrCode err;
    err.code = 0x8000005400000000ULL;
    return int(err.word.low) + int(sizeof(TAV::MTL::TavMsAccess) > 0);
}
