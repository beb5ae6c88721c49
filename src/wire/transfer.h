// Exact-length transfers with deadlines that need none of the object's
// private members (transfer.cpp).
#ifndef TAVMS_WIRE_TRANSFER_H
#define TAVMS_WIRE_TRANSFER_H

#include "TavMsAccess.h"

namespace tavms {

// Receives exactly `size` bytes straight into `buffer`, with the deadline
// and the reports of _TavMs_rcv. Unlike _TavMs_rcv it stages nothing: after
// a failure the buffer holds whatever had arrived, so it is only for a
// buffer whose contents are undefined after a failure (a download chunk).
// 0, or -1 after the report.
int receiveInPlace(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                   TAV::MTL::TavMsSocket sock, void *buffer, int size,
                   int reqType, TAV::ErrCode &err);

// Receives a response header like _TavMs_rcv, but waits for it first: it
// comes a round trip after the request, so trying at once would only add a
// system call. 0, or -1 after the report.
int receiveHeader(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                  TAV::MTL::TavMsSocket sock, unsigned char *header, int size,
                  int reqType, TAV::ErrCode &err);

} // namespace tavms

#endif
