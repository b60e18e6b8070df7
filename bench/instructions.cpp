#include "instructions.h"

#include <cstdio>
#include <string>

#include "roads.h"

#if KOVALOG_BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#endif

namespace bench {

namespace {

constexpr int kWarmUp = 4;

#if KOVALOG_BENCH_HAVE_CALLGRIND
// Dumped as "library|NAME" and "floor|NAME": bench/callgrind.sh reads them.
void countOne(const char *side, const char *name, void (*event)()) {
    CALLGRIND_TOGGLE_COLLECT;
    event();
    CALLGRIND_TOGGLE_COLLECT;
    const std::string label = std::string(side) + "|" + name;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}
#endif

}  // namespace

int countInstructions(std::span<const Road> roads) {
#if KOVALOG_BENCH_HAVE_CALLGRIND
    for (const Road &road : roads) {
        // Warm: the configuration written, every path taken once, so that
        // the count is that of a steady event.
        road.prepare();
        for (int i = 0; i < kWarmUp; ++i) {
            road.library();
            road.bare();
        }
        countOne("library", road.name, road.library);
        countOne("floor", road.name, road.bare);
    }
    return 0;
#else
    (void)roads;
    std::fprintf(stderr, "kovalog_bench: built without valgrind/callgrind.h\n");
    return 1;
#endif
}

}  // namespace bench
