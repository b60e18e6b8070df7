// Paired timing: the library's road and its floor in alternating blocks in
// one process, so that both see the same machine at the same moment. The
// figure is the median of the blocks' ratios.
#ifndef KOVALOG_BENCH_PAIRED_H
#define KOVALOG_BENCH_PAIRED_H

#include <cstdio>
#include <span>

namespace bench {

struct Road;

// Registers one Google Benchmark per road (its library, its floor and, for a
// road with mends, its mended floor), and one paced one per road that
// waits on a peer (a pause before each event, so the peer sleeps and has to
// be woken, as an idle daemon does).
void registerPaired(std::span<const Road> roads);

// The medians of everything that ran, one line per road, tab-separated:
// name, floor ns, library ns, ratio, paced floor ns, paced library ns,
// paced ratio, then the mended floor's ns and the ratio to it, steady and
// paced (fields empty where the road has none).
void writeSummary(std::FILE *out, std::span<const Road> roads);

// The same as a table for people.
void printSummary(std::span<const Road> roads);

}  // namespace bench

#endif
