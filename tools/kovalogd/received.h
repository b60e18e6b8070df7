// What the receiving thread hands to the writing thread: bytes as they came.
#ifndef KOVALOGD_RECEIVED_H
#define KOVALOGD_RECEIVED_H

#include <time.h>

#include <string>

namespace kovalogd {

// Diagnostic: a datagram of the --dev-log socket.
enum class Channel { Transfer, Syslog, Diagnostic };

// Now, as a receivedAt.
inline double unixTimeNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Received {
    Channel channel;
    double receivedAt;  // Unix time, seconds
    std::string bytes;
    std::string note;   // a receiving problem (a cut datagram, an open frame)
};

}  // namespace kovalogd

#endif
