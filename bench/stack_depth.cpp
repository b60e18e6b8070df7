#include "stack_depth.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    job->top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    job->fn();
    return nullptr;
}

}  // namespace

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
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    const auto *bytes = static_cast<const unsigned char *>(memory);
    std::size_t lowest = 0;
    while (lowest < kStackSize && bytes[lowest] == kPattern)
        ++lowest;
    munmap(memory, kStackSize);
    const auto lowestAddress = reinterpret_cast<std::uintptr_t>(memory) + lowest;
    return job.top > lowestAddress ? job.top - lowestAddress : 0;
}

}  // namespace bench
