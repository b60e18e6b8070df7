// Marks the definition of a function that the public header declares. All
// else stays hidden (-fvisibility=hidden and the version script).
#ifndef KOVALOG_COMMON_EXPORT_H
#define KOVALOG_COMMON_EXPORT_H

#include "kovalog.h"

#define KOVALOG_EXPORT extern "C" __attribute__((visibility("default")))

// Marks an entry compiled as one function: what it calls on its way to its
// system calls is inlined into it, but for what is marked noinline and the
// exported entries (from every file in optimised builds, which are linked
// with link-time optimisation). A function still on the stack when a system
// call returns pays a mispredicted return (the kernel's mitigations leave
// the return predictor empty: about 6 ns each here, see kovalog_bench
// --return-probe), and the short entries make up to ten system calls
// through five or six such levels.
#define KOVALOG_FLATTENED __attribute__((flatten))

#endif
