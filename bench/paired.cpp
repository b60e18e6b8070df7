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
    std::vector<double> library;
    std::vector<double> floor;
    std::vector<double> mended;  // empty for a road without a mended floor
};

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count. The samples of all those calls add up here.
std::map<std::string, Samples> gSteady;
std::map<std::string, Samples> gPaced;

double medianRatio(const std::vector<double> &library, const std::vector<double> &floor,
                   std::size_t from = 0) {
    std::vector<double> ratios;
    for (std::size_t i = from; i < library.size() && i < floor.size(); ++i)
        if (floor[i] > 0)
            ratios.push_back(library[i] / floor[i]);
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
        if (road.mended != nullptr)
            road.mended();
    }
}

// One side's block, after a pause when paced, so that the peer is asleep
// and has to be woken.
double timeSide(void (*event)(), int count, bool paced) {
    if (paced)
        pause();
    return timeBlock(event, count);
}

// Pairs of a library block and a floor block of count events each (with
// a block of the mended floor, triples), in an order that changes at every
// pair (every one of the six orders in turn for a triple), so that no side
// always runs right after another's traffic. Steady runs keep the peers
// polling, paced ones let them sleep.
void runPairs(benchmark::State &state, const Road &road, Samples &samples, int count, bool paced) {
    setPeersSpinning(!paced);
    warmUp(road);
    const std::size_t from = samples.library.size();
    void (*const sides[])() = {road.library, road.bare, road.mended};
    const int sideCount = road.mended != nullptr ? 3 : 2;
    std::size_t turn = from;
    for (auto _ : state) {
        double times[3] = {};
        const int first = static_cast<int>(turn % static_cast<std::size_t>(sideCount));
        const bool backwards = turn / static_cast<std::size_t>(sideCount) % 2 == 1;
        for (int k = 0; k < sideCount; ++k) {
            const int step = backwards ? sideCount - k : k;
            const int side = (first + step) % sideCount;
            times[side] = timeSide(sides[side], count, paced);
        }
        ++turn;
        samples.library.push_back(times[0]);
        samples.floor.push_back(times[1]);
        if (sideCount == 3)
            samples.mended.push_back(times[2]);
        // Every block's time, so that the iteration count fits the run time
        // asked; the figures are the counters.
        state.SetIterationTime((times[0] + times[1] + times[2]) * count * 1e-9);
    }
    setPeersSpinning(false);
    state.counters["floor_ns"] = medianOf(samples.floor, from);
    state.counters["lib_ns"] = medianOf(samples.library, from);
    state.counters["ratio"] = medianRatio(samples.library, samples.floor, from);
    if (sideCount == 3) {
        state.counters["mended_ns"] = medianOf(samples.mended, from);
        state.counters["ratio_mended"] = medianRatio(samples.library, samples.mended, from);
    }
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

namespace {

struct Medians {
    double floor, library, ratio, mended, ratioMended;  // mended ones 0 when none
};

Medians mediansOf(const Samples &s) {
    const bool mended = !s.mended.empty();
    return {medianOf(s.floor), medianOf(s.library), medianRatio(s.library, s.floor),
            mended ? medianOf(s.mended) : 0, mended ? medianRatio(s.library, s.mended) : 0};
}

void writeMedians(std::FILE *out, const Medians &m) {
    std::fprintf(out, "\t%.1f\t%.1f\t%.3f", m.floor, m.library, m.ratio);
}

void writeMended(std::FILE *out, const Medians &m) {
    if (m.mended > 0)
        std::fprintf(out, "\t%.1f\t%.3f", m.mended, m.ratioMended);
    else
        std::fprintf(out, "\t\t");
}

}  // namespace

// Per road: name, floor ns, library ns, ratio, paced floor ns, paced
// library ns, paced ratio, mended floor ns, ratio to it, paced mended floor
// ns, paced ratio to it (empty fields where the road has none).
void writeSummary(std::FILE *out, std::span<const Road> roads) {
    for (const Road &road : roads) {
        const auto steadyRun = gSteady.find(road.name);
        if (steadyRun == gSteady.end())
            continue;
        const Medians steadyMedians = mediansOf(steadyRun->second);
        std::fprintf(out, "time\t%s", road.name);
        writeMedians(out, steadyMedians);
        const auto pacedRun = gPaced.find(road.name);
        Medians pacedMedians{};
        if (pacedRun != gPaced.end()) {
            pacedMedians = mediansOf(pacedRun->second);
            writeMedians(out, pacedMedians);
        } else {
            std::fprintf(out, "\t\t\t");
        }
        writeMended(out, steadyMedians);
        writeMended(out, pacedMedians);
        std::fprintf(out, "\n");
    }
}

void printSummary(std::span<const Road> roads) {
    std::printf("\n%-36s %10s %10s %7s %11s %7s %11s %11s %7s %7s\n", "road", "floor ns",
                "library ns", "ratio", "mended ns", "ratio", "paced floor", "paced lib", "ratio",
                "mended");
    for (const Road &road : roads) {
        const auto steadyRun = gSteady.find(road.name);
        if (steadyRun == gSteady.end())
            continue;
        const Medians m = mediansOf(steadyRun->second);
        std::printf("%-36s %10.1f %10.1f %7.3f", road.name, m.floor, m.library, m.ratio);
        if (m.mended > 0)
            std::printf(" %11.1f %7.3f", m.mended, m.ratioMended);
        else
            std::printf(" %11s %7s", "", "");
        const auto pacedRun = gPaced.find(road.name);
        if (pacedRun != gPaced.end()) {
            const Medians p = mediansOf(pacedRun->second);
            std::printf(" %11.1f %11.1f %7.3f", p.floor, p.library, p.ratio);
            if (p.mended > 0)
                std::printf(" %7.3f", p.ratioMended);
        }
        std::printf("\n");
    }
}

}  // namespace bench
