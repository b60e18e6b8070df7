// Each road of the library beside its floor: the same system calls done
// bare, on the same peers, through the same redirector.
#ifndef KOVALOG_BENCH_ROADS_H
#define KOVALOG_BENCH_ROADS_H

#include <span>

namespace bench {

class BenchRoot;

struct Road {
    const char *name;
    const char *floor;    // what the floor does, for the table
    int block;            // events per timed block: long enough to hide the clock
    bool systemCalls;     // the road waits on a peer: it gets a paced variant
    bool reference;       // a peer a user would otherwise pick, not the library
    void (*prepare)();    // writes the configuration the road reads
    void (*library)();    // one event through the library
    void (*bare)();       // one event of the floor
};

// Starts the peers under root, opens the floors' connections and builds
// their bytes. devLog: glibc's syslog() reaches a peer of ours at /dev/log.
void startRoads(const BenchRoot &root, bool devLog);
void stopRoads();

std::span<const Road> roads();

}  // namespace bench

#endif
