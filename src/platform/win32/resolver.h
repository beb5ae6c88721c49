// The system's name lookup (getaddrinfo) and byte-order calls on Windows.
#ifndef TAVMS_PLATFORM_RESOLVER_H
#define TAVMS_PLATFORM_RESOLVER_H

#include <winsock2.h>
#include <ws2tcpip.h>

#endif
