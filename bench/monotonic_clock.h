// The benchmark's own clock for spans it times by hand.
#ifndef KOVALOG_BENCH_MONOTONIC_CLOCK_H
#define KOVALOG_BENCH_MONOTONIC_CLOCK_H

#include <time.h>

#include <cstdint>

namespace bench {

inline std::int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace bench

#endif
