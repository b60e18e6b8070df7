// The framing of a syslog stream (RFC 6587): octet counting "LEN SP MSG", as
// the platform's writer sends it; a frame that does not start with a digit
// is taken to run to the next LF. Shared by the listener of the tests and
// the entries fuzzer.
#ifndef HARNESS_SYSLOG_FRAME_H
#define HARNESS_SYSLOG_FRAME_H

#include <string>

namespace harness {

enum class FrameStatus { Incomplete, Bad, Done };

// Takes one frame off the front of pending (not empty) into message.
FrameStatus takeSyslogFrame(std::string &pending, std::string &message);

}  // namespace harness

#endif
