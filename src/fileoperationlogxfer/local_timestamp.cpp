// The message's time stamp. localtime_r (the same fields as localtime,
// without re-reading the zone file or sharing its result) costs more than
// the rest of the message's composition, and a busy service logs many
// events in one second: the last second's text is kept per thread (no lock)
// and used again while the second and the zone are the same.
#include "fileoperationlogxfer/local_timestamp.h"

#include <time.h>

#include <cstring>

namespace kovalog::xfer {

namespace {

constexpr size_t kLength = 19;  // YYYY-MM-DDTHH:MM:SS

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

struct KeptTimestamp {
    bool known;
    time_t second;
    ZoneGlobals zone;
    char text[kLength + 1];
};

// initial-exec: read straight from the thread pointer, no call into the
// dynamic loader (the library is linked by its host, not opened later).
constinit thread_local KeptTimestamp kept __attribute__((tls_model("initial-exec"))) = {};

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
    if (kept.known && kept.second == now && kept.zone == ZoneGlobals::current()) {
        std::memcpy(text, kept.text, sizeof kept.text);
        return;
    }
    kept.known = false;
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
    format(kept.text, local, year);
    // The globals as this conversion left them.
    kept.zone = ZoneGlobals::current();
    kept.second = now;
    kept.known = true;
    std::memcpy(text, kept.text, sizeof kept.text);
}

}  // namespace kovalog::xfer
