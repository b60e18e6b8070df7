// The thread-scaling run: each road of a logged event done by 1, 2, 4 and 8
// threads of this process, and by 8 processes of one thread, beside its
// floor done by the same workers on the same peers, in alternating blocks.
// The figure is events per second, library / floor, the median over pairs.
#ifndef KOVALOG_BENCH_SCALING_H
#define KOVALOG_BENCH_SCALING_H

#include <cstdio>
#include <span>

#include "roads.h"

namespace bench {

// The peers' threads for this run. Every thread polls and takes a
// processor of its own: eight senders at once need two for the records
// and four for the syslog peer, which accepts a connection per event.
inline constexpr PeerThreads kScalingPeerThreads{2, 4};

// Runs before anything in this process has called the library (its crew of
// processes is forked first). Prints the table; with summary, writes one
// line per road and crew, tab-separated: "scaling", road, crew, floor
// events/s, library events/s, ratio.
void runScaling(std::span<const Road> roads, int pairs, std::FILE *summary);

}  // namespace bench

#endif
