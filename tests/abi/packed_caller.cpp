// A caller whose own packing is in force where it includes the header, as
// in programs that include it amid packed protocol structures.
#include <stddef.h>
#include <winsock2.h>
#include <windows.h>

#pragma pack(push, 1)
#include "TavMsAccess.h"
#pragma pack(pop)

namespace abi {

size_t packedCallerObjectSize() { return sizeof(TAV::MTL::TavMsAccess); }

} // namespace abi
