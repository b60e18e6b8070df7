// The deepest stack an event touches, as a host's small-stack thread sees it.
#ifndef KOVALOG_BENCH_STACK_DEPTH_H
#define KOVALOG_BENCH_STACK_DEPTH_H

#include <cstddef>

namespace bench {

// Runs fn() on a new thread whose stack was filled with a pattern and gives
// the bytes between the caller's frame and the lowest byte changed.
std::size_t deepestStack(void (*fn)());

// The redirector's open holds a PATH_MAX buffer (4 KiB) on the stack, which
// a host on the device never has: while the figures are taken, the fixed
// configuration files are opened by a thin interposer of this program
// instead, straight from where the redirector would send them.
void thinOpenUnder(const char *root);
void thinOpen(bool on);

}  // namespace bench

#endif
