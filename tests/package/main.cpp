// Uses the installed library as a tool would: an object that was never
// connected refuses to disconnect with code 4.
#include <stdio.h>

#include "TavMsAccess.h"

int main() {
    _GUID id = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    TAV::MTL::TavMsAccess access(id);
    TAV::ErrCode err;
    int rc = access.disconnect(err);
    printf("disconnect: %d 0x%016llx\n", rc, (unsigned long long)err.code);
    return rc == -1 && err.code == 0x8000005400000004ULL ? 0 : 1;
}
