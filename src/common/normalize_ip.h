#ifndef KOVALOG_COMMON_NORMALIZE_IP_H
#define KOVALOG_COMMON_NORMALIZE_IP_H

#include <stddef.h>

namespace kovalog {

// Where NormalizeIP puts an address it had to cut. Long enough for any
// host name; a longer text before the "%" is cut to fit.
struct AddressCopy {
    char text[256];
};

// The address to log in ip's place: ip itself, the part behind a leading
// "::ffff:" (no copy), or the text before the first "%", copied into copy.
// Null stays null; the caller's text is never changed.
const char *NormalizeIP(const char *ip, AddressCopy &copy) noexcept;

}  // namespace kovalog

#endif
