// The library side of each benchmark: the same work as the raw client, done
// through TAV::MTL::TavMsAccess.
#ifndef TAVMTL_BENCH_LIBRARY_CLIENT_H
#define TAVMTL_BENCH_LIBRARY_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "TavMsAccess.h"

namespace tavbench {

_GUID benchClientId();

// connectType 0 (both sides at once) to the two addresses (host order).
bool libraryConnect(TAV::MTL::TavMsAccess &access, uint32_t x, uint32_t y);
bool libraryDisconnect(TAV::MTL::TavMsAccess &access);
bool libraryGetConfig(TAV::MTL::TavMsAccess &access);
// A start call, then `chunks` next calls, the caller freeing each chunk.
bool libraryBackup(TAV::MTL::TavMsAccess &access, size_t chunks);
// A start call, then `chunks` next calls of kChunkSize bytes from `chunk`.
bool libraryRestore(TAV::MTL::TavMsAccess &access, size_t chunks,
                    const unsigned char *chunk);

} // namespace tavbench

#endif
