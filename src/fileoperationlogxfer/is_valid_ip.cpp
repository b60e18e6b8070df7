#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/export.h"

KOVALOG_EXPORT int IsValidIP(const char *ip) {
    if (ip == nullptr)
        return 0;
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, ip, address) > 0)
        return AF_INET;
    if (inet_pton(AF_INET6, ip, address) > 0)
        return AF_INET6;
    return 0;
}
