// The divided transfers: the guest OS image and the server's log
// downloaded into a file, the image uploaded from one. All three share one
// loop, which polls for an interrupt between parts (and then cancels the
// transfer on the server), shows the progress and cancels on request
// after a given number of parts.
#ifndef TAVMSCTL_TRANSFERS_H
#define TAVMSCTL_TRANSFERS_H

#include <stddef.h>

#include <string>

#include "tool_session.h"

namespace tavctl {

// `cancelAfter` 0 runs the transfer to its end.
int backup(Session &s, const std::string &out, unsigned cancelAfter);
int saveServerLog(Session &s, const std::string &out, unsigned cancelAfter);
int restore(Session &s, const std::string &in, size_t chunkSize, unsigned cancelAfter);

} // namespace tavctl

#endif
