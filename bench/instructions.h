// One event of each road and of its floor under callgrind, each counted
// apart: collection is switched on for the calling thread only (the peers'
// threads never count) and each count is dumped under the road's name.
#ifndef KOVALOG_BENCH_INSTRUCTIONS_H
#define KOVALOG_BENCH_INSTRUCTIONS_H

#include <span>

namespace bench {

struct Road;

// Without valgrind the requests do nothing; 1 when the program was built
// without valgrind/callgrind.h.
int countInstructions(std::span<const Road> roads);

}  // namespace bench

#endif
