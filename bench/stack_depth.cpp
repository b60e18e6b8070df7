/*
 * Measures how much stack a function uses by running it on a thread whose stack is pre-filled with
 * a pattern, then looking for the lowest byte that changed. An interposed open() keeps two
 * configuration paths out of the redirector while that is switched on. thinOpenUnder must build
 * the target paths before thinOpen(true), because open() uses them as they stand.
 */
#include "stack_depth.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_root.h"

namespace bench {

namespace {

constexpr std::size_t kStackSize = 512 * 1024;
constexpr unsigned char kPattern = 0xA5;

struct Job {
    void (*fn)();
    std::uintptr_t top;
};

void *runJob(void *argument) {
    auto *job = static_cast<Job *>(argument);
    // The depth counts from this frame, so what the thread library puts above it on the same stack
    // is left out.
    job->top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    job->fn();
    return nullptr;
}

}  // namespace

bool gThinOpen = false;
std::string gThinTargets[2];
const char *const kThinPaths[2] = {kClientConfPath, kLevelConfPath};
using OpenFn = int (*)(const char *, int, ...);

void thinOpenUnder(const char *root) {
    for (int i = 0; i < 2; ++i)
        gThinTargets[i] = std::string(root) + kThinPaths[i];
}

void thinOpen(bool on) { gThinOpen = on; }

std::size_t deepestStack(void (*fn)()) {
    void *memory = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        std::exit(2);
    }
    std::memset(memory, kPattern, kStackSize);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, memory, kStackSize);
    Job job{fn, 0};
    pthread_t thread;
    if (pthread_create(&thread, &attributes, runJob, &job) != 0) {
        std::perror("pthread_create");
        std::exit(2);
    }
    // The join must come before the scan and the unmapping: the thread writes job.top and runs on
    // this memory until it ends.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    const auto *bytes = static_cast<const unsigned char *>(memory);
    std::size_t lowest = 0;
    // Stacks grow downwards, so the first changed byte from the bottom marks the deepest write. A
    // deepest byte that happens to be written as 0xA5 counts as untouched.
    while (lowest < kStackSize && bytes[lowest] == kPattern)
        ++lowest;
    munmap(memory, kStackSize);
    const auto lowestAddress = reinterpret_cast<std::uintptr_t>(memory) + lowest;
    return job.top > lowestAddress ? job.top - lowestAddress : 0;
}

}  // namespace bench

// Ahead of the redirector in the lookup order; everything but the thin case
// goes on to it.
extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared. The mode may be read
    // only when the caller passed one.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    // The system call goes straight to the kernel, so the already rooted path passes through no
    // other open().
    if (bench::gThinOpen)
        for (int i = 0; i < 2; ++i)
            if (std::strcmp(path, bench::kThinPaths[i]) == 0)
                return static_cast<int>(
                    syscall(SYS_openat, AT_FDCWD, bench::gThinTargets[i].c_str(), flags, mode));
    static bench::OpenFn next = reinterpret_cast<bench::OpenFn>(dlsym(RTLD_NEXT, "open"));
    return next(path, flags, mode);
}
