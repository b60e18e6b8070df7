// The deepest stack an event touches, as a host's small-stack thread sees it.
#ifndef KOVALOG_BENCH_STACK_DEPTH_H
#define KOVALOG_BENCH_STACK_DEPTH_H

#include <cstddef>

namespace bench {

// Runs fn() on a new thread whose stack was filled with a pattern and gives
// the bytes between the caller's frame and the lowest byte changed.
std::size_t deepestStack(void (*fn)());

}  // namespace bench

#endif
