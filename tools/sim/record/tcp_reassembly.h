// TCP reassembly: the segments of every connection to the server port in
// a capture's packets put back into the byte streams they were cut from,
// by sequence number, whatever order the packets came in.
#ifndef TAVMS_SIM_TCP_REASSEMBLY_H
#define TAVMS_SIM_TCP_REASSEMBLY_H

#include <stdint.h>

#include <vector>

#include "record/capture_formats.h"
#include "record/capture_reader.h"

namespace tavsim {

// The connections to `serverPort` in `frames`, taken in their order;
// throws CaptureError when there is none.
Capture reassemble(const std::vector<Frame> &frames, uint16_t serverPort);

} // namespace tavsim

#endif
