// Counts the heap blocks that the calling thread takes while counting is on.
// The benchmark program defines malloc, calloc, realloc and free itself (on
// top of glibc's allocator), so the library's calls and libc's on its
// behalf are all seen.
#ifndef KOVALOG_BENCH_HEAP_COUNT_H
#define KOVALOG_BENCH_HEAP_COUNT_H

#include <cstddef>

namespace bench {

struct HeapCount {
    long allocated = 0;  // blocks taken (a realloc counts as one)
    long freed = 0;      // blocks given back
    long liveBytes = 0;  // usable bytes taken less those given back
};

// Counts what fn() takes on this thread.
HeapCount countHeap(void (*fn)());

}  // namespace bench

#endif
