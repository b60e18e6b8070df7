// The two peers most library tests talk to, in the test's private root: a
// datagram receiver standing in for the log daemon and a syslog stream
// listener, made after the root and gone before it.
#ifndef HARNESS_WITH_PEERS_H
#define HARNESS_WITH_PEERS_H

#include "harness/datagram_receiver.h"
#include "harness/rooted_test.h"
#include "harness/syslog_listener.h"

namespace harness {

// Base is RootedTest or a fixture built on it.
template <class Base = RootedTest>
class WithPeers : public Base {
protected:
    DatagramReceiver daemon{this->root.daemonSocketPath()};
    SyslogListener syslogd{this->root.syslogSocketPath()};
};

}  // namespace harness

#endif
