#include <cstdio>

#include "common/export.h"

KOVALOG_EXPORT int ConvertFileSize(int64_t size, char *buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize < 1)
        return 0;
    const auto capacity = static_cast<size_t>(bufferSize);
    const auto bytes = static_cast<long long>(size);
    constexpr long long kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

    // Strict comparisons: exactly 1024 of a unit is shown in the unit below.
    if (bytes > kGiB)
        std::snprintf(buffer, capacity, "%.2f GB", static_cast<double>(bytes) / kGiB);
    else if (bytes > kMiB)
        std::snprintf(buffer, capacity, "%.2f MB", static_cast<double>(bytes) / kMiB);
    else if (bytes > kKiB)
        std::snprintf(buffer, capacity, "%.2f KB", static_cast<double>(bytes) / kKiB);
    else
        std::snprintf(buffer, capacity, "%lld Bytes", bytes);
    return 0;
}
