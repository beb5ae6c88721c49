// The system's name lookup (getaddrinfo) and byte-order calls on POSIX.
#ifndef TAVMS_PLATFORM_RESOLVER_H
#define TAVMS_PLATFORM_RESOLVER_H

#include <arpa/inet.h>
#include <netdb.h>

#endif
