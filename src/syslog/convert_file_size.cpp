#include <stdint.h>

#include <cstdio>
#include <string_view>

#include "common/bounded_text.h"
#include "common/export.h"
#include "syslog/convert_file_size.h"

namespace {

constexpr long long kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

// printf("%.2f") follows the x87 rounding mode, as glibc reads it; the
// integer rounding below is the round-to-nearest-even one. Read here, as
// std::fegetround() would read it: that one is in libm, which the library
// does not link.
bool roundsToNearest() noexcept {
#if defined(__i386__) || defined(__x86_64__)
    unsigned short control;
    __asm__("fnstcw %0" : "=m"(control));
    return (control & 0xc00) == 0;
#else
    return false;
#endif
}

// value / 2^shift in hundredths, rounded half to even, in T, which must
// hold (value >> shift) * 100 + 1 and (value % 2^shift) * 100. 64-bit
// arithmetic is a series of calls on i386: sizes up to 1 GiB take 32 bits.
template <typename T>
T roundedHundredths(T value, int shift) noexcept {
    const T mask = (T{1} << shift) - 1;
    const T part = (value & mask) * 100;
    T hundredths = (value >> shift) * 100 + (part >> shift);
    const T rest = part & mask, half = T{1} << (shift - 1);
    if (rest > half || (rest == half && (hundredths & 1) != 0))
        ++hundredths;
    return hundredths;
}

// bytes / 2^shift with two decimals, the same text as printf's "%.2f" of
// static_cast<double>(bytes) / 2^shift, without its cost on the send path:
// the division by a power of two is exact, so only the conversion to double
// (for magnitudes of 2^53 and up) and printf's rounding of the exact binary
// value to hundredths, half to even, have to be done alike.
void writeHundredths(kovalog::BoundedText &out, long long bytes, int shift) noexcept {
    uint64_t value = static_cast<uint64_t>(bytes);
    if (value >= UINT64_C(1) << 53) {
        // The conversion to double keeps 53 significant bits, rounded half
        // to even. Done in integers: on i386 the x87 unit would keep all 64.
        const int dropped = 64 - __builtin_clzll(value) - 53;
        const uint64_t unit = UINT64_C(1) << dropped, cut = value & (unit - 1);
        value -= cut;
        if (cut > unit / 2 || (cut == unit / 2 && (value & unit) != 0))
            value += unit;
    }
    const uint64_t hundredths = value <= kGiB
                                    ? roundedHundredths(static_cast<uint32_t>(value), shift)
                                    : roundedHundredths(value, shift);
    uint64_t whole;
    unsigned fraction;
    if (hundredths <= UINT32_MAX) {
        const auto small = static_cast<uint32_t>(hundredths);
        whole = small / 100;
        fraction = small % 100;
    } else {
        whole = hundredths / 100;
        fraction = static_cast<unsigned>(hundredths % 100);
    }
    out.unsignedDecimal(whole)
        .character('.')
        .character(static_cast<char>('0' + fraction / 10))
        .character(static_cast<char>('0' + fraction % 10));
}

}  // namespace

namespace kovalog::xfer {

size_t writeFileSize(int64_t size, char *buffer, size_t capacity) noexcept {
    const auto bytes = static_cast<long long>(size);

    // Strict comparisons: exactly 1024 of a unit is shown in the unit below.
    int shift = 0;
    std::string_view unit = " Bytes";
    if (bytes > kGiB) {
        shift = 30;
        unit = " GB";
    } else if (bytes > kMiB) {
        shift = 20;
        unit = " MB";
    } else if (bytes > kKiB) {
        shift = 10;
        unit = " KB";
    }

    if (shift == 0)
        return BoundedText(buffer, capacity).signedDecimal(bytes).text(unit).finish();
    if (roundsToNearest()) {
        BoundedText out(buffer, capacity);
        writeHundredths(out, bytes, shift);
        return out.text(unit).finish();
    }
    const int length =
        std::snprintf(buffer, capacity, "%.2f%s",
                      static_cast<double>(bytes) / static_cast<double>(1LL << shift), unit.data());
    if (length < 0)
        return 0;
    return static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity - 1;
}

}  // namespace kovalog::xfer

KOVALOG_EXPORT int ConvertFileSize(int64_t size, char *buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize < 1)
        return 0;
    kovalog::xfer::writeFileSize(size, buffer, static_cast<size_t>(bufferSize));
    return 0;
}
