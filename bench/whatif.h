// Measures what the success path would cost if some platform services were
// cheaper: each variant replaces entries of the platform table with a
// stand-in for a change the library could make, and is timed side by side
// with the library as built and with the raw baseline.
#ifndef TAVMTL_BENCH_WHATIF_H
#define TAVMTL_BENCH_WHATIF_H

#include "TavMsAccess.h"
#include "server.h"

namespace tavbench {

// `access` is connected to `sides`; prints one table per operation.
int runWhatIfs(TAV::MTL::TavMsAccess &access, const Sides &sides, int rounds);

} // namespace tavbench

#endif
