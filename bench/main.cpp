// kovalog_bench: each road of the shipped libkovalog.so.1 beside its floor,
// the same system calls done bare, on the same peers, through the same path
// redirector, in one process.
//
//   kovalog_bench [--summary=FILE] [--checks-only] [benchmark flags]
//   kovalog_bench --scaling[=PAIRS] [--summary=FILE]   (threads and processes)
//   kovalog_bench --instructions          (under valgrind: bench/callgrind.sh)
//   kovalog_bench --trace=ROAD            (one event each, for strace)
//   kovalog_bench --return-probe          (what a function on the stack across a
//                                          system call costs here)
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_root.h"
#include "heap_count.h"
#include "instructions.h"
#include "kovaroot/fixed_paths.h"
#include "paired.h"
#include "return_probe.h"
#include "roads.h"
#include "scaling.h"
#include "stack_depth.h"

namespace {

// Pairs of blocks per road and crew in the thread-scaling run: an odd
// count, for the median.
constexpr int kScalingPairs = 21;

// The library must reach its fixed paths through the redirector only, and
// glibc's own syslog() is one of the roads measured, which the redirector
// must then leave (with /dev/log) alone: run again so when it is not.
void ensureRedirector(char **argv) {
    const char *syslogSwitch = std::getenv(kovaroot::kSyslogVariable);
    if (dlsym(RTLD_DEFAULT, "kovaroot_active") != nullptr && syslogSwitch != nullptr &&
        std::strcmp(syslogSwitch, kovaroot::kSyslogOff) == 0)
        return;
    if (std::getenv("KOVALOG_BENCH_PRELOADED") != nullptr) {
        std::fprintf(stderr, "kovalog_bench: %s did not load\n", KOVALOG_BENCH_REDIRECTOR);
        std::exit(2);
    }
    std::string preload = KOVALOG_BENCH_REDIRECTOR;
    if (const char *old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        preload += std::string(" ") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KOVALOG_BENCH_PRELOADED", "1", 1);
    setenv(kovaroot::kSyslogVariable, kovaroot::kSyslogOff, 1);
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        std::exit(2);
    }
    self[length] = '\0';
    execv(self, argv);
    std::perror("execv");
    std::exit(2);
}

bool writeText(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// glibc's syslog() always goes to /dev/log, through an internal connect that
// no interposer sees. In a private mount namespace /dev can be a tmpfs of
// our own, where a peer binds /dev/log; the devices a program may open are
// bound back in from the real /dev. Nothing outside this process changes.
// Must run before any thread starts. False when not possible here.
bool privateDevLog() {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        writeText("/proc/self/setgroups", "deny");
        if (!writeText("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // Private first: a mount that propagated back would change the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const int realDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (realDev < 0)
        return false;
    if (mount("kovalog-bench", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
        close(realDev);
        return false;
    }
    for (const char *device : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string target = std::string("/dev/") + device;
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
        const std::string source = "/proc/self/fd/" + std::to_string(realDev) + "/" + device;
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    for (const char *directory : {"shm", "pts"}) {
        const std::string target = std::string("/dev/") + directory;
        mkdir(target.c_str(), 0755);
        const std::string source = "/proc/self/fd/" + std::to_string(realDev) + "/" + directory;
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    close(realDev);
    return true;
}

struct Memory {
    std::size_t stack = 0;
    bench::HeapCount heap;
};

const bench::Road *gFirstRoad;
bench::HeapCount gFirstHeap;
void firstCall() { gFirstHeap = bench::countHeap(gFirstRoad->library); }

// The stack at its deepest over a road's first call in the process and a
// later one, and the heap blocks of a steady event.
std::vector<Memory> measureMemory(std::span<const bench::Road> roads, bench::HeapCount &table,
                                  std::size_t &loadStack) {
    // The filtered SMB road first: its first call loads the level table,
    // which stays resident.
    for (const bench::Road &road : roads)
        if (std::string_view(road.name) == "KOVALogSMBXferLog filtered out") {
            road.prepare();
            gFirstRoad = &road;
            loadStack = bench::deepestStack(firstCall);
            table = gFirstHeap;
        }
    std::vector<Memory> memory;
    for (const bench::Road &road : roads) {
        road.prepare();
        Memory m;
        m.stack = bench::deepestStack(road.library);
        m.stack = std::max(m.stack, bench::deepestStack(road.library));
        m.heap = bench::countHeap(road.library);
        memory.push_back(m);
    }
    return memory;
}

// For strace: one warm event of the road, then one of its floor (and of its
// mended floor), each
// between two getppid calls that mark where it starts and ends.
int traceOne(std::span<const bench::Road> roads, std::string_view name) {
    for (const bench::Road &road : roads) {
        if (name != road.name)
            continue;
        road.prepare();
        for (int i = 0; i < 4; ++i) {
            road.library();
            road.bare();
            if (road.mended != nullptr)
                road.mended();
        }
        getppid();
        road.library();
        getppid();
        road.bare();
        getppid();
        if (road.mended != nullptr) {
            road.mended();
            getppid();
        }
        bench::stopRoads();
        return 0;
    }
    std::fprintf(stderr, "kovalog_bench: no road named \"%.*s\"\n", static_cast<int>(name.size()),
                 name.data());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    ensureRedirector(argv);

    bool instructions = false, checksOnly = false;
    int scalingPairs = 0;
    std::string summaryPath, traceRoad;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--instructions")
            instructions = true;
        else if (arg == "--return-probe") {
            bench::runReturnProbe();
            return 0;
        } else if (arg == "--checks-only")
            checksOnly = true;
        else if (arg == "--scaling")
            scalingPairs = kScalingPairs;
        else if (arg.starts_with("--scaling=")) {
            scalingPairs = std::atoi(argv[i] + 10);
            if (scalingPairs < 1) {
                std::fprintf(stderr, "kovalog_bench: --scaling=PAIRS takes a count above 0\n");
                return 2;
            }
        } else if (arg.starts_with("--trace="))
            traceRoad = arg.substr(8);
        else if (arg.starts_with("--summary="))
            summaryPath = arg.substr(10);
        else
            rest.push_back(argv[i]);
    }
    // Valgrind runs the threads one at a time: no namespace games under it.
    const bool devLog = !instructions && privateDevLog();

    bench::BenchRoot root;
    bench::startRoads(root, devLog,
                      scalingPairs > 0 ? bench::kScalingPeerThreads : bench::PeerThreads{});
    const auto roads = bench::roads();
    if (instructions) {
        const int status = bench::countInstructions(roads);
        bench::stopRoads();
        return status;
    }

    if (!traceRoad.empty())
        return traceOne(roads, traceRoad);

    if (scalingPairs > 0) {
        std::FILE *out = nullptr;
        if (!summaryPath.empty() && (out = std::fopen(summaryPath.c_str(), "w")) == nullptr) {
            std::perror(summaryPath.c_str());
            return 2;
        }
        bench::runScaling(roads, scalingPairs, out);
        if (out != nullptr)
            std::fclose(out);
        bench::stopRoads();
        return 0;
    }

    bench::HeapCount table;
    std::size_t loadStack = 0;
    bench::thinOpenUnder(root.path().c_str());
    bench::thinOpen(true);
    const std::vector<Memory> memory = measureMemory(roads, table, loadStack);
    bench::thinOpen(false);
    std::printf("%-36s %12s %12s\n", "road", "stack bytes", "heap blocks");
    for (std::size_t i = 0; i < roads.size(); ++i)
        std::printf("%-36s %12zu %12ld\n", roads[i].name, memory[i].stack,
                    memory[i].heap.allocated);
    std::printf(
        "level table load (first filtered call): stack %zu bytes; resident %ld bytes in "
        "%ld blocks\n",
        loadStack, table.liveBytes, table.allocated - table.freed);
    if (!devLog)
        std::printf(
            "no private /dev/log here: glibc syslog() is not measured, its equivalent is\n");
    std::fflush(stdout);

    if (!checksOnly) {
        int benchArgc = static_cast<int>(rest.size());
        rest.push_back(nullptr);
        benchmark::Initialize(&benchArgc, rest.data());
        if (benchmark::ReportUnrecognizedArguments(benchArgc, rest.data()))
            return 2;
        bench::registerPaired(roads);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        bench::printSummary(roads);
    }

    if (!summaryPath.empty()) {
        std::FILE *out = std::fopen(summaryPath.c_str(), "w");
        if (out == nullptr) {
            std::perror(summaryPath.c_str());
            return 2;
        }
        for (std::size_t i = 0; i < roads.size(); ++i)
            std::fprintf(out, "memory\t%s\t%zu\t%ld\n", roads[i].name, memory[i].stack,
                         memory[i].heap.allocated);
        std::fprintf(out, "table\t%zu\t%ld\t%ld\n", loadStack, table.liveBytes,
                     table.allocated - table.freed);
        std::fprintf(out, "devlog\t%d\n", devLog ? 1 : 0);
        bench::writeSummary(out, roads);
        std::fclose(out);
    }
    bench::stopRoads();
    return 0;
}
