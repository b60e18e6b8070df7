#include "channel/syslog_write_marks.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace kovalog {

namespace {

// One thread's mark (its pthread_t, never 0 for a live thread) a cache
// line, so that threads writing at once do not share one.
struct alignas(64) Slot {
    std::atomic<uintptr_t> thread{0};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "read by signal handlers");

Slot slots[SyslogWriteMark::kMarkedThreads];

uintptr_t self() noexcept { return static_cast<uintptr_t>(pthread_self()); }

// Where a thread looks first: threads' descriptors lie pages apart.
int firstSlot(uintptr_t thread) noexcept {
    return static_cast<int>((thread >> 12) % SyslogWriteMark::kMarkedThreads);
}

}  // namespace

SyslogWriteMark::SyslogWriteMark(bool wanted) noexcept : slot_(-1) {
    if (!wanted)
        return;
    const uintptr_t thread = self();
    const int first = firstSlot(thread);
    for (int i = 0; i < kMarkedThreads; ++i) {
        const int slot = (first + i) % kMarkedThreads;
        uintptr_t free = 0;
        if (slots[slot].thread.compare_exchange_strong(free, thread)) {
            slot_ = slot;
            return;
        }
    }
}

SyslogWriteMark::~SyslogWriteMark() {
    // Release: the slot is free for another thread only after this one's
    // write (no read-modify-write needed to give it back).
    if (slot_ >= 0)
        slots[slot_].thread.store(0, std::memory_order_release);
}

bool syslogWriteInThisThread() noexcept {
    const uintptr_t thread = self();
    for (const Slot &slot : slots)
        if (slot.thread.load() == thread)
            return true;
    return false;
}

void forgetSyslogWritesInChild() noexcept {
    for (Slot &slot : slots)
        slot.thread.store(0);
}

}  // namespace kovalog
