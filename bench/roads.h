// Each road of the library beside its floor: the same system calls done
// bare, on the same peers, through the same redirector.
#ifndef KOVALOG_BENCH_ROADS_H
#define KOVALOG_BENCH_ROADS_H

#include <span>

namespace bench {

class BenchRoot;

struct Road {
    const char *name;
    const char *floor;  // what the floor does, for the table
    int block;          // events per timed block: long enough to hide the clock
    bool systemCalls;   // the road waits on a peer: it gets a paced variant
    bool reference;     // a peer a user would otherwise pick, not the library
    bool scaling;       // a road of the thread-scaling run
    void (*prepare)();  // writes the configuration the road reads
    void (*library)();  // one event through the library
    void (*bare)();     // one event of the floor: the road's system calls, bare
    // One event of the floor with the library's mends done by system calls
    // (a send time-out set on the socket, SIGPIPE blocked around the
    // write), as they were before they cost none on the usual path; null
    // for a road without such mends.
    void (*mended)();
    const char *mends;  // what the mended floor adds, for the table
};

// The threads of each daemon's peer: one for one sender, more for many.
struct PeerThreads {
    int daemon = 1;
    int syslog = 1;
};

// Starts the peers under root, opens the floors' connections and builds
// their bytes. devLog: glibc's syslog() reaches a peer of ours at /dev/log.
void startRoads(const BenchRoot &root, bool devLog, PeerThreads peerThreads);
void stopRoads();
// In a process forked after startRoads: connections of its own for the
// floors, and the parent's peers left to the parent.
void becomeWorkerProcess();

std::span<const Road> roads();

}  // namespace bench

#endif
