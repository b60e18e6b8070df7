/*
 * Times each road's library side and floor in alternating blocks and keeps the per-event times in
 * two maps keyed by road name, one for steady and one for paced runs. registerPaired hands the
 * roads to Google Benchmark, whose runs add to the maps through runPairs. The summaries only read
 * the maps, so they belong after the benchmarks have run, and they leave out roads without a
 * steady run.
 */
#include "paired.h"

#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "median.h"
#include "peers.h"
#include "roads.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 8;
constexpr int kPacedPairs = 400;
constexpr long kPauseNs = 200'000;

// Nanoseconds per event, one entry per block (paced: per event).
struct Samples {
    // Entry i here and entry i of floor come from the same pair, so both vectors must grow
    // together.
    std::vector<double> library;
    std::vector<double> floor;
};

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. The samples of all those calls add up here.
std::map<std::string, Samples> gSteady;
std::map<std::string, Samples> gPaced;

// Divides within each pair before taking the median, so a slowdown that hits both sides of a pair
// cancels out. Library times 110, 220, 120 over floors 100, 200, 100 give 1.1, 1.1, 1.2 and a
// median of 1.1, where the ratio of the two medians would be 1.2. Pairs with a floor of zero are
// skipped, and no pairs at all give 0.
double medianRatio(const Samples &samples, std::size_t from = 0) {
    std::vector<double> ratios;
    for (std::size_t i = from; i < samples.library.size(); ++i)
        if (samples.floor[i] > 0)
            ratios.push_back(samples.library[i] / samples.floor[i]);
    return median(ratios);
}

double medianOf(const std::vector<double> &values, std::size_t from = 0) {
    return median(std::vector<double>(values.begin() + static_cast<long>(from), values.end()));
}

double timeBlock(void (*event)(), int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        event();
    const auto end = Clock::now();
    // The two clock reads are spread over count events. In paced runs count is 1, so each figure
    // carries their whole cost, on both sides alike.
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

void pause() {
    const timespec pauseTime{0, kPauseNs};
    nanosleep(&pauseTime, nullptr);
}

void warmUp(const Road &road) {
    road.prepare();
    for (int i = 0; i < kWarmUp; ++i) {
        road.library();
        road.bare();
    }
}

// One side's block, after a pause when paced, so that the peer is asleep
// and has to be woken.
double timeSide(void (*event)(), int count, bool paced) {
    if (paced)
        pause();
    return timeBlock(event, count);
}

// Pairs of a library block and a floor block of count events each, in an
// order that flips at every pair, so that neither side always runs right
// after the other's traffic. Steady runs keep the peers polling, paced ones
// let them sleep.
void runPairs(benchmark::State &state, const Road &road, Samples &samples, int count, bool paced) {
    // The switch acts on all peers of the process, so it is turned off again after the loop.
    setPeersSpinning(!paced);
    warmUp(road);
    // Samples before this index come from earlier calls. The counters below cover this call's
    // pairs only, while the summaries use them all.
    const std::size_t from = samples.library.size();
    // Carries the alternation on across calls: with 7 pairs already stored, the next one starts
    // with the floor.
    bool libraryFirst = from % 2 == 0;
    // One iteration is one pair of blocks, not one event.
    for (auto _ : state) {
        double library, floor;
        if (libraryFirst) {
            library = timeSide(road.library, count, paced);
            floor = timeSide(road.bare, count, paced);
        } else {
            floor = timeSide(road.bare, count, paced);
            library = timeSide(road.library, count, paced);
        }
        libraryFirst = !libraryFirst;
        samples.library.push_back(library);
        samples.floor.push_back(floor);
        // Both blocks' time, so that the iteration count fits the run time
        // asked; the figures are the counters.
        state.SetIterationTime((library + floor) * count * 1e-9);
    }
    setPeersSpinning(false);
    state.counters["floor_ns"] = medianOf(samples.floor, from);
    state.counters["lib_ns"] = medianOf(samples.library, from);
    state.counters["ratio"] = medianRatio(samples, from);
}

void steady(benchmark::State &state, const Road *road) {
    runPairs(state, *road, gSteady[road->name], road->block, false);
}

void paced(benchmark::State &state, const Road *road) {
    runPairs(state, *road, gPaced[road->name], 1, true);
}

}  // namespace

// The benchmarks keep a pointer to each road, so the array behind the span must outlive their run.
void registerPaired(std::span<const Road> roads) {
    for (const Road &road : roads)
        benchmark::RegisterBenchmark(road.name, steady, &road)
            ->UseManualTime()
            ->Unit(benchmark::kNanosecond);
    // The pauses are not part of the reported time, so a run sized by time would last far longer
    // than asked. The fixed 400 pairs pause for at least 0.16 s in all (800 pauses of 200
    // microseconds).
    for (const Road &road : roads)
        if (road.systemCalls)
            benchmark::RegisterBenchmark((std::string("paced/") + road.name).c_str(), paced, &road)
                ->UseManualTime()
                ->Iterations(kPacedPairs)
                ->Unit(benchmark::kNanosecond);
}

void writeSummary(std::FILE *out, std::span<const Road> roads) {
    for (const Road &road : roads) {
        const auto steadyRun = gSteady.find(road.name);
        if (steadyRun == gSteady.end())
            continue;
        const Samples &s = steadyRun->second;
        std::fprintf(out, "time\t%s\t%.1f\t%.1f\t%.3f", road.name, medianOf(s.floor),
                     medianOf(s.library), medianRatio(s));
        const auto pacedRun = gPaced.find(road.name);
        if (pacedRun != gPaced.end()) {
            const Samples &p = pacedRun->second;
            std::fprintf(out, "\t%.1f\t%.1f\t%.3f", medianOf(p.floor), medianOf(p.library),
                         medianRatio(p));
        } else {
            // Three empty fields keep the column count the same on every line.
            std::fprintf(out, "\t\t\t");
        }
        std::fprintf(out, "\n");
    }
}

void printSummary(std::span<const Road> roads) {
    std::printf("\n%-36s %10s %10s %7s %11s %11s %7s\n", "road", "floor ns", "library ns", "ratio",
                "paced floor", "paced lib", "ratio");
    for (const Road &road : roads) {
        const auto steadyRun = gSteady.find(road.name);
        if (steadyRun == gSteady.end())
            continue;
        const Samples &s = steadyRun->second;
        std::printf("%-36s %10.1f %10.1f %7.3f", road.name, medianOf(s.floor), medianOf(s.library),
                    medianRatio(s));
        const auto pacedRun = gPaced.find(road.name);
        // A road without paced samples just ends its line early, as nothing parses this table by
        // column.
        if (pacedRun != gPaced.end()) {
            const Samples &p = pacedRun->second;
            std::printf(" %11.1f %11.1f %7.3f", medianOf(p.floor), medianOf(p.library),
                        medianRatio(p));
        }
        std::printf("\n");
    }
}

}  // namespace bench
