// The local address lookup and the byte order of the socket addresses:
// BSD sockets and Winsock offer the same calls for them, so both backends
// share this file. "resolver.h" is the backend's header for these calls.
#include <string.h>

#include "platform/backend.h"
#include "resolver.h"

namespace tavms {
namespace platform {
namespace backend {

int hostAddress(const char *name, uint32_t *address) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &list);
    const bool found = rc == 0 && list != nullptr && list->ai_family == AF_INET;
    if (found) {
        *address = reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr.s_addr;
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    return found ? 0 : -1;
}

uint32_t hostToNet32(uint32_t value) { return htonl(value); }
uint16_t hostToNet16(uint16_t value) { return htons(value); }

} // namespace backend
} // namespace platform
} // namespace tavms
