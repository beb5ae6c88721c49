// Request ids of the Win32 backend: the system's own random UUIDs.
#include <winsock2.h>
#include <windows.h>
#include <rpc.h>

#include <string.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

void uuidCreate(unsigned char uuid[16]) {
    UUID id;
    UuidCreate(&id);
    memcpy(uuid, &id, 16);
}

} // namespace backend
} // namespace platform
} // namespace tavms
