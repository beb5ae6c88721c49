// What an interrupt finds when it comes, the same on every system: whether
// work is armed, whether an interrupt came already, the file to remove and
// the text to write when it ends the process. The program's thread writes
// it through tool_platform.h's interrupt calls; the system's handler reads
// it. On POSIX that handler is a signal handler, so the state is lock-free
// atomics and plain buffers that a guard byte publishes whole; on Windows
// it runs on a thread of its own, which the same atomics and fences serve.
#ifndef TAVTOOLS_INTERRUPT_STATE_H
#define TAVTOOLS_INTERRUPT_STATE_H

#include <stddef.h>

namespace tavtools {

// What the handler does about an interrupt that ends the process.
struct InterruptExit {
    const char *removePath;  // null: no file to remove
    const char *text;        // to write to stderr first, `length` bytes
    size_t length;
};

// Called by the handler as an interrupt comes: true when it ends the
// process at once (no work armed, or a second interrupt), with what to do
// first in `exit`; otherwise the interrupt is noted for the work to see.
bool interruptEndsProcess(InterruptExit &exit);

} // namespace tavtools

#endif
