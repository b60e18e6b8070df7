/*
 * Sends each complaint to stderr until complainToSyslog() has run and to syslog from then on; the
 * atomic flag lets one thread complain while another makes the switch.
 */
#include "diagnostics.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

namespace kovalogd {

namespace {

std::atomic<bool> toSyslog{false};

}  // namespace

void complain(std::string_view text) {
    if (toSyslog) {
        syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data());
    } else {
        std::fprintf(stderr, "kovalogd: %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
}

void complainToSyslog() {
    openlog("kovalogd", LOG_PID, LOG_DAEMON);
    toSyslog = true;
}

}  // namespace kovalogd
