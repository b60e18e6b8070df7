// What the receiving thread hands to the writing thread: bytes as they came.
#ifndef KOVALOGD_RECEIVED_H
#define KOVALOGD_RECEIVED_H

#include <string>

#include "sender_credentials.h"

namespace kovalogd {

// Diagnostic: a datagram of the --dev-log socket.
enum class Channel { Transfer, Syslog, Diagnostic };

struct Received {
    Channel channel;
    double receivedAt;  // Unix time, seconds
    std::string bytes;
    std::string note;  // a receiving problem (a cut datagram, an open frame)
    Sender sender;
};

}  // namespace kovalogd

#endif
