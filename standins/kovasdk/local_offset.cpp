// localtime_r costs more than the rest of a message's header, and a busy
// writer asks for the same second many times over: the last second's
// offset is kept per thread (no lock on the send path) and used again while
// the second and the zone are the same. (Measured on i386: the writer's form 1
// at 1.24 times its floor without it, 1.08 with it.)
#include "local_offset.h"

namespace {

// What tzset and every local conversion leave in the C library's zone
// globals: a changed TZ changes them, so a kept offset is not used across
// a change of zone.
struct ZoneSeen {
    const char *names[2];
    long westOfUtc;
    int hasDaylightRule;

    static ZoneSeen now() { return {{tzname[0], tzname[1]}, timezone, daylight}; }
    bool operator==(const ZoneSeen &) const = default;
};

struct KeptOffset {
    bool known;
    time_t second;
    long offset;
    ZoneSeen zone;
};

// initial-exec: read straight from the thread pointer, no call into the
// dynamic loader (the writer's form 1 at 1.08 times its floor, 1.10 to 1.11
// without it on i386).
constinit thread_local KeptOffset kept __attribute__((tls_model("initial-exec"))) = {};

}  // namespace

bool localOffsetAt(time_t now, long &offset) {
    if (kept.known && kept.second == now && kept.zone == ZoneSeen::now()) {
        offset = kept.offset;
        return true;
    }
    struct tm local;
    if (!localtime_r(&now, &local)) {
        kept.known = false;
        return false;
    }
    // The globals as this conversion left them.
    kept = {true, now, local.tm_gmtoff, ZoneSeen::now()};
    offset = local.tm_gmtoff;
    return true;
}
