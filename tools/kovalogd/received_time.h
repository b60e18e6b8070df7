// The time a row says it was received at: Unix time in seconds.
#ifndef KOVALOGD_RECEIVED_TIME_H
#define KOVALOGD_RECEIVED_TIME_H

#include <time.h>

namespace kovalogd {

inline double receivedTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kovalogd

#endif
