// A crew: a number of workers, threads of this process or processes of one
// thread each, that run one side of a road together, a block of events
// each, starting at the same moment. The figure of a block is its events
// per second over all workers, from the first worker's start to the last
// one's end.
#ifndef KOVALOG_BENCH_CREW_H
#define KOVALOG_BENCH_CREW_H

#include <sys/types.h>

#include <span>
#include <thread>
#include <vector>

namespace bench {

struct Road;
struct CrewControl;

class Crew {
public:
    enum class Kind { Threads, Processes };

    // Starts the workers, idle until the first block. Processes are forked:
    // each gets connections of its own for the floors; the library's state
    // is what this process had at the fork, so a crew of processes must be
    // made before this process has called the library.
    Crew(Kind kind, int workers, std::span<const Road> roads);
    ~Crew();
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    int workers() const { return workers_; }

    // Every worker runs events events of road's library side (or its floor),
    // at once. Returns events per second over the crew.
    double runBlock(const Road &road, bool floor, int events);

private:
    void work(int index);

    Kind kind_;
    int workers_;
    std::span<const Road> roads_;
    CrewControl *control_;
    std::vector<std::thread> threads_;
    std::vector<pid_t> processes_;
};

}  // namespace bench

#endif
