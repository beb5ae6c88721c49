#include "termination.h"

namespace tavtools {

// SIGINT and SIGTERM are all there is here.
void interruptOnTermination() {}

} // namespace tavtools
