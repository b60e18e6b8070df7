// What a function still on the stack across a system call costs on this
// machine: kovalog_bench --return-probe.
#ifndef KOVALOG_BENCH_RETURN_PROBE_H
#define KOVALOG_BENCH_RETURN_PROBE_H

namespace bench {

// Prints, for a getppid made under 4, 8 and 16 calls of ours, the
// nanoseconds it takes beyond one made after the same calls have returned
// (medians of alternated blocks), and the cost per function.
void runReturnProbe();

}  // namespace bench

#endif
