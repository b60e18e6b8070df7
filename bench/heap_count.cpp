/*
 * Takes over the program's malloc, calloc, realloc and free, passes each call on to glibc's
 * allocator and, while countHeap runs a function, keeps counts for the calling thread.
 */
#include "heap_count.h"

#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

// Initial-exec TLS of the executable: reading it allocates nothing.
thread_local bool tCounting = false;
thread_local bench::HeapCount tCount;

void *taken(void *block) {
    if (tCounting && block != nullptr) {
        ++tCount.allocated;
        tCount.liveBytes += static_cast<long>(malloc_usable_size(block));
    }
    return block;
}

}  // namespace

extern "C" void *malloc(size_t size) { return taken(__libc_malloc(size)); }

extern "C" void *calloc(size_t count, size_t size) { return taken(__libc_calloc(count, size)); }

extern "C" void *realloc(void *block, size_t size) {
    // The old block's size has to be read before the call, which may release it.
    if (tCounting && block != nullptr) {
        ++tCount.freed;
        tCount.liveBytes -= static_cast<long>(malloc_usable_size(block));
    }
    return taken(__libc_realloc(block, size));
}

extern "C" void free(void *block) {
    if (tCounting && block != nullptr) {
        ++tCount.freed;
        tCount.liveBytes -= static_cast<long>(malloc_usable_size(block));
    }
    __libc_free(block);
}

namespace bench {

// Calls must not nest, since an inner one clears the counts and leaves counting off for the outer.
// liveBytes goes negative when fn frees more than it takes, as with blocks from before the call.
HeapCount countHeap(void (*fn)()) {
    tCount = {};
    tCounting = true;
    fn();
    tCounting = false;
    return tCount;
}

}  // namespace bench
