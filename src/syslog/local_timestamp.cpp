// The message's time stamp. localtime_r (the same fields as localtime,
// without re-reading the zone file or sharing its result) costs more than
// the rest of the message's composition and takes the C library's zone
// lock, and a busy service logs many events in one second: the last
// second's text is kept for the process and used again while the second and
// the zone are the same. It is kept under a sequence count, not in
// thread-local storage: static TLS can make a late dlopen of the library
// fail, and dynamic TLS allocates on a thread's first use.
#include "syslog/local_timestamp.h"

#include <time.h>

#include <atomic>
#include <cstring>

namespace kovalog::xfer {

namespace {

constexpr size_t kLength = 19;  // YYYY-MM-DDTHH:MM:SS
constexpr size_t kTextWords = (kLength + 1 + 3) / 4;

// What tzset and every local conversion leave in the C library's zone
// globals: a change of TZ changes them, so a kept text is not used across a
// change of zone.
struct ZoneGlobals {
    const char *names[2];
    long secondsWest;
    int daylightRule;

    static ZoneGlobals current() noexcept { return {{tzname[0], tzname[1]}, timezone, daylight}; }
    bool operator==(const ZoneGlobals &) const = default;
};

// Written by whichever thread converts a new second first, read by all:
// every field is an atomic, and a reader that sees the count odd or changed
// across its reads converts for itself. Nobody waits.
struct KeptTimestamp {
    std::atomic<uint32_t> sequence;  // odd while written; 0: nothing kept yet
    std::atomic<time_t> second;
    std::atomic<const char *> names[2];
    std::atomic<long> secondsWest;
    std::atomic<int> daylightRule;
    std::atomic<uint32_t> text[kTextWords];
};

constinit KeptTimestamp kept{};

// The kept text when it is for now in the current zone.
bool readKept(time_t now, char *text) noexcept {
    const uint32_t before = kept.sequence.load(std::memory_order_acquire);
    if (before == 0 || (before & 1) != 0)
        return false;
    const ZoneGlobals zone = ZoneGlobals::current();
    bool same = kept.second.load(std::memory_order_relaxed) == now &&
                kept.names[0].load(std::memory_order_relaxed) == zone.names[0] &&
                kept.names[1].load(std::memory_order_relaxed) == zone.names[1] &&
                kept.secondsWest.load(std::memory_order_relaxed) == zone.secondsWest &&
                kept.daylightRule.load(std::memory_order_relaxed) == zone.daylightRule;
    uint32_t words[kTextWords];
    for (size_t i = 0; i < kTextWords; ++i)
        words[i] = kept.text[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!same || kept.sequence.load(std::memory_order_relaxed) != before)
        return false;
    std::memcpy(text, words, kLength + 1);
    return true;
}

// Keeps text for now, unless another thread is keeping one at this moment.
void keep(time_t now, const ZoneGlobals &zone, const char *text) noexcept {
    uint32_t sequence = kept.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 ||
        !kept.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire))
        return;
    std::atomic_thread_fence(std::memory_order_release);
    kept.second.store(now, std::memory_order_relaxed);
    kept.names[0].store(zone.names[0], std::memory_order_relaxed);
    kept.names[1].store(zone.names[1], std::memory_order_relaxed);
    kept.secondsWest.store(zone.secondsWest, std::memory_order_relaxed);
    kept.daylightRule.store(zone.daylightRule, std::memory_order_relaxed);
    uint32_t words[kTextWords] = {};
    std::memcpy(words, text, kLength + 1);
    for (size_t i = 0; i < kTextWords; ++i)
        kept.text[i].store(words[i], std::memory_order_relaxed);
    kept.sequence.store(sequence + 2, std::memory_order_release);
}

char *twoDigits(char *out, int value) noexcept {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

// The fields of a four-digit year, as strftime writes them.
void format(char *out, const struct tm &local, int year) noexcept {
    out = twoDigits(out, year / 100);
    out = twoDigits(out, year % 100);
    *out++ = '-';
    out = twoDigits(out, local.tm_mon + 1);
    *out++ = '-';
    out = twoDigits(out, local.tm_mday);
    *out++ = 'T';
    out = twoDigits(out, local.tm_hour);
    *out++ = ':';
    out = twoDigits(out, local.tm_min);
    *out++ = ':';
    out = twoDigits(out, local.tm_sec);
    *out = '\0';
}

}  // namespace

void writeLocalTimestamp(char *text, size_t size) noexcept {
    const time_t now = time(nullptr);
    if (readKept(now, text))
        return;
    text[0] = '\0';
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return;
    const int year = local.tm_year + 1900;
    if (year < 1000 || year > 9999) {
        // Outside four digits strftime knows the padding and the sign.
        strftime(text, size, "%Y-%m-%dT%H:%M:%S", &local);
        return;
    }
    format(text, local, year);
    // The globals as this conversion left them.
    keep(now, ZoneGlobals::current(), text);
}

}  // namespace kovalog::xfer
