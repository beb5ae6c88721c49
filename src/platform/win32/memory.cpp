// Memory of the Win32 backend: the C runtime's malloc and free.
#include <stdlib.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

void *memAlloc(size_t size) { return malloc(size); }
void memFree(void *block) { free(block); }

} // namespace backend
} // namespace platform
} // namespace tavms
