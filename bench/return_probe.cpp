#include "return_probe.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "median.h"
#include "monotonic_clock.h"

namespace bench {

namespace {

constexpr int kBlock = 2000;
constexpr int kBlocks = 101;

// depth calls of ours, then the system call from the innermost one, so
// that each of them returns after it.
template <int depth>
__attribute__((noinline)) void callUnder() {
    if constexpr (depth == 0)
        getppid();
    else
        callUnder<depth - 1>();
    asm volatile("");  // no tail call
}

// The same calls, returned before the system call.
template <int depth>
__attribute__((noinline)) void callThenReturn() {
    if constexpr (depth > 0)
        callThenReturn<depth - 1>();
    asm volatile("");
}

template <int depth>
double extraNs() {
    std::vector<double> extra;
    for (int block = 0; block < kBlocks; ++block) {
        const std::int64_t start = nowNs();
        for (int i = 0; i < kBlock; ++i)
            callUnder<depth>();
        const std::int64_t under = nowNs();
        for (int i = 0; i < kBlock; ++i) {
            callThenReturn<depth>();
            getppid();
        }
        const std::int64_t after = nowNs();
        extra.push_back(static_cast<double>((under - start) - (after - under)) / kBlock);
    }
    return median(extra);
}

}  // namespace

void runReturnProbe() {
    const double base = extraNs<0>();
    std::printf("%-8s %28s %20s\n", "depth", "ns beyond the call after", "ns per function");
    const auto row = [base](int depth, double ns) {
        std::printf("%-8d %28.1f %20.1f\n", depth, ns - base, (ns - base) / depth);
    };
    row(4, extraNs<4>());
    row(8, extraNs<8>());
    row(16, extraNs<16>());
}

}  // namespace bench
