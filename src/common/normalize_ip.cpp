#include "common/normalize_ip.h"

#include <cstring>

namespace kovalog {

namespace {

constexpr char kMappedPrefix[] = "::ffff:";
constexpr size_t kMappedPrefixLength = sizeof kMappedPrefix - 1;

}  // namespace

const char *NormalizeIP(const char *ip, AddressCopy &copy) noexcept {
    if (ip == nullptr)
        return nullptr;
    // strncmp stops at the first difference, so a shorter text is never read
    // past its NUL. A zone behind a mapped address is kept.
    if (std::strncmp(ip, kMappedPrefix, kMappedPrefixLength) == 0)
        return ip + kMappedPrefixLength;

    const char *zone = std::strchr(ip, '%');
    if (zone == nullptr)
        return ip;
    size_t length = static_cast<size_t>(zone - ip);
    if (length >= sizeof copy.text)
        length = sizeof copy.text - 1;
    std::memcpy(copy.text, ip, length);
    copy.text[length] = '\0';
    return copy.text;
}

}  // namespace kovalog
