#include "scaling.h"

#include <cstdio>
#include <vector>

#include "crew.h"
#include "median.h"
#include "peers.h"
#include "roads.h"

namespace bench {

namespace {

// Events per worker per block: some 30 ms for one thread, long enough for
// the workers' start and end to be a small part of it.
constexpr int kEventsPerBlock = 1500;
constexpr int kWarmUpEvents = 8;

struct CrewShape {
    const char *name;
    Crew::Kind kind;
    int workers;
};

// The crew of processes first: it must be forked before this process calls
// the library (the threads' runs do).
constexpr CrewShape kShapes[] = {
    {"8 processes", Crew::Kind::Processes, 8}, {"1 thread", Crew::Kind::Threads, 1},
    {"2 threads", Crew::Kind::Threads, 2},     {"4 threads", Crew::Kind::Threads, 4},
    {"8 threads", Crew::Kind::Threads, 8},
};
// The order of the table's columns.
constexpr int kColumns[] = {1, 2, 3, 4, 0};

struct Figure {
    double floor = 0;  // events per second
    double library = 0;
    double ratio = 0;
};

Figure measure(Crew &crew, const Road &road, int pairs) {
    road.prepare();
    crew.runBlock(road, false, kWarmUpEvents);
    crew.runBlock(road, true, kWarmUpEvents);
    std::vector<double> floors, libraries, ratios;
    for (int i = 0; i < pairs; ++i) {
        // Flipped at every pair, so that neither side always runs right
        // after the other's traffic.
        double library, floor;
        if (i % 2 == 0) {
            library = crew.runBlock(road, false, kEventsPerBlock);
            floor = crew.runBlock(road, true, kEventsPerBlock);
        } else {
            floor = crew.runBlock(road, true, kEventsPerBlock);
            library = crew.runBlock(road, false, kEventsPerBlock);
        }
        floors.push_back(floor);
        libraries.push_back(library);
        ratios.push_back(library / floor);
    }
    return {median(floors), median(libraries), median(ratios)};
}

}  // namespace

void runScaling(std::span<const Road> roads, int pairs, std::FILE *summary) {
    std::vector<const Road *> scaling;
    for (const Road &road : roads)
        if (road.scaling)
            scaling.push_back(&road);
    constexpr std::size_t kShapeCount = std::size(kShapes);
    std::vector<Figure> figures(scaling.size() * kShapeCount);

    // The peers poll, as in the steady runs: a sleeping peer's wake-up
    // would weigh on the faster side of a pair less.
    setPeersSpinning(true);
    for (std::size_t s = 0; s < kShapeCount; ++s) {
        const CrewShape &shape = kShapes[s];
        std::fprintf(stderr, "== scaling: %s\n", shape.name);
        Crew crew(shape.kind, shape.workers, roads);
        for (std::size_t r = 0; r < scaling.size(); ++r)
            figures[r * kShapeCount + s] = measure(crew, *scaling[r], pairs);
    }
    setPeersSpinning(false);

    std::printf(
        "\nevents per second, library / floor (floor and library in thousands of events "
        "per second)\n%-36s",
        "road");
    for (const int column : kColumns)
        std::printf(" %22s", kShapes[column].name);
    std::printf("\n");
    for (std::size_t r = 0; r < scaling.size(); ++r) {
        std::printf("%-36s", scaling[r]->name);
        for (const int column : kColumns) {
            const Figure &f = figures[r * kShapeCount + static_cast<std::size_t>(column)];
            std::printf(" %6.3f (%6.1f/%6.1f)", f.ratio, f.floor / 1000, f.library / 1000);
        }
        std::printf("\n");
        if (summary == nullptr)
            continue;
        for (const int column : kColumns) {
            const Figure &f = figures[r * kShapeCount + static_cast<std::size_t>(column)];
            std::fprintf(summary, "scaling\t%s\t%s\t%.0f\t%.0f\t%.3f\n", scaling[r]->name,
                         kShapes[column].name, f.floor, f.library, f.ratio);
        }
    }
}

}  // namespace bench
