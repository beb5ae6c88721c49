// Requests to end a server program that do not come as SIGINT or SIGTERM
// on every system. They are turned into SIGINT, so that the program's one
// SIGINT/SIGTERM handler stops it cleanly whichever way it was asked.
#ifndef TAVMS_TOOLS_TERMINATION_H
#define TAVMS_TOOLS_TERMINATION_H

namespace tavtools {

// On Windows: the console window closing, logoff and shutdown, and, under
// Wine, SIGTERM. Nothing to do elsewhere. Call once, before serving; the
// program must have its SIGINT handler installed (signal(), or an asio
// signal_set) by the time a request comes.
void interruptOnTermination();

} // namespace tavtools

#endif
