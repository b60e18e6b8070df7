/*
 * Runs blocks of events on several workers at once and turns their clock readings into a rate.
 * Coordinator and workers meet in one shared control record: runBlock fills in the job, moves
 * generation on and waits on finished, while work sleeps on generation, runs the job, stores its
 * span and counts itself done. The destructor sends the same signal with quit set. A block must be
 * over before the next is posted, so one thread at a time may drive a crew.
 */
#include "crew.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "monotonic_clock.h"
#include "roads.h"

namespace bench {

namespace {

constexpr int kMaxWorkers = 64;

// Shared futexes (not FUTEX_PRIVATE): the words may sit in memory that
// forked workers share.
void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t expected, const timespec *timeout) {
    // The kernel sleeps only if the word still holds expected, so a change between the caller's
    // load and this call is not missed. It can also return early, so callers load again in a loop.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, expected, timeout,
            nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "kovalog_bench: %s failed (%s)\n", what, std::strerror(errno));
    std::exit(2);
}

}  // namespace

// In memory shared with forked workers: only lock-free atomics and plain
// data, written by the coordinator before it moves generation on.
struct CrewControl {
    std::atomic<std::uint32_t> generation{0};  // moved on for each block
    std::atomic<std::uint32_t> finished{0};    // workers done with the block
    std::atomic<int> arrived{0};               // workers at the start line
    int road = 0;
    bool floor = false;
    int events = 0;
    bool quit = false;
    struct {
        std::int64_t start, end;
    } spans[kMaxWorkers];
};

Crew::Crew(Kind kind, int workers, std::span<const Road> roads)
    : kind_(kind), workers_(workers), roads_(roads) {
    if (workers < 1 || workers > kMaxWorkers) {
        std::fprintf(stderr, "kovalog_bench: a crew of %d workers (1 to %d)\n", workers,
                     kMaxWorkers);
        std::exit(2);
    }
    void *memory = mmap(nullptr, sizeof(CrewControl), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        fail("mmap");
    control_ = new (memory) CrewControl;
    for (int i = 0; i < workers; ++i) {
        if (kind == Kind::Threads) {
            threads_.emplace_back([this, i] { work(i); });
            continue;
        }
        // Text still buffered here would be copied into the child and could come out twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            becomeWorkerProcess();
            work(i);
            _exit(0);
        }
        processes_.push_back(pid);
    }
}

Crew::~Crew() {
    // Set before generation moves on, since a woken worker reads quit right after it sees the new
    // value.
    control_->quit = true;
    control_->generation.fetch_add(1);
    futexWakeAll(control_->generation);
    for (std::thread &thread : threads_)
        thread.join();
    for (const pid_t pid : processes_)
        waitpid(pid, nullptr, 0);
    control_->~CrewControl();
    munmap(control_, sizeof(CrewControl));
}

void Crew::work(int index) {
    // Matches generation's initial 0: a worker that gets here after the first block was posted
    // sees 1 and joins in without sleeping.
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t generation;
        while ((generation = control_->generation.load()) == seen)
            futexWait(control_->generation, seen, nullptr);
        seen = generation;
        if (control_->quit)
            return;
        const Road &road = roads_[static_cast<std::size_t>(control_->road)];
        void (*const event)() = control_->floor ? road.bare : road.library;
        const int events = control_->events;
        // All start together: a worker woken late would otherwise run part
        // of its block alone.
        control_->arrived.fetch_add(1);
        while (control_->arrived.load() < workers_)
            sched_yield();
        const std::int64_t start = nowNs();
        for (int i = 0; i < events; ++i)
            event();
        control_->spans[index] = {start, nowNs()};
        // fetch_add returns the count before it: of 4 workers, the one that gets 3 is the last and
        // wakes the coordinator.
        if (static_cast<int>(control_->finished.fetch_add(1)) + 1 == workers_)
            futexWakeAll(control_->finished);
    }
}

double Crew::runBlock(const Road &road, bool floor, int events) {
    // Sent as an index, so road must be an element of the span given to the constructor, not a
    // copy.
    control_->road = static_cast<int>(&road - roads_.data());
    control_->floor = floor;
    control_->events = events;
    control_->arrived = 0;
    control_->finished = 0;
    control_->generation.fetch_add(1);
    futexWakeAll(control_->generation);

    std::uint32_t finished;
    while (static_cast<int>(finished = control_->finished.load()) < workers_) {
        // The timeout makes the loop look for ended processes about once a second, as one that
        // died never raises finished.
        const timespec second{1, 0};
        futexWait(control_->finished, finished, &second);
        // A worker process that failed has said why; end the others too.
        for (const pid_t pid : processes_) {
            if (waitpid(pid, nullptr, WNOHANG) == 0)
                continue;
            for (const pid_t other : processes_)
                kill(other, SIGKILL);
            std::fprintf(stderr, "kovalog_bench: a worker process of \"%s\" ended\n", road.name);
            std::exit(2);
        }
    }
    std::int64_t first = INT64_MAX, last = INT64_MIN;
    for (int i = 0; i < workers_; ++i) {
        first = std::min(first, control_->spans[i].start);
        last = std::max(last, control_->spans[i].end);
    }
    // With 4 workers, 1000 events and 2,000,000 ns from first start to last end: 4 * 1000 * 1e9 /
    // 2,000,000 = 2,000,000 events per second.
    return static_cast<double>(workers_) * events * 1e9 / static_cast<double>(last - first);
}

}  // namespace bench
