// The pieces of an answer that the request handlers of the pair share.
#ifndef TAVMS_SIM_ANSWERS_H
#define TAVMS_SIM_ANSWERS_H

#include "pair/state.h"

#include <string>

namespace tavsim {

// Server result codes the simulator sends; the client maps 5 to its
// argument code and 6 to its general failure code.
constexpr uint64_t kRefused = 5;
constexpr uint64_t kNoSuchTransfer = 6;

// An answer to `request` with `body`, under a fresh request id.
Reply replyTo(const Header &request, Bytes body = {});
// A refusal: `bodySize` zero bytes and the result code.
Reply refuse(const Header &request, size_t bodySize, uint64_t code);
// The size limit of the words that carry a byte count.
uint32_t clamp32(uint64_t v);

} // namespace tavsim

#endif
