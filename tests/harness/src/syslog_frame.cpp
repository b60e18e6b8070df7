/*
 * Cuts one syslog message off the front of a receive buffer, octet-counted if it starts with 1 to
 * 9, else ended by a newline. The buffer changes only on Done, so a caller can append more bytes
 * after Incomplete and try again.
 */
#include "harness/syslog_frame.h"

namespace harness {

FrameStatus takeSyslogFrame(std::string &pending, std::string &message) {
    if (pending[0] >= '1' && pending[0] <= '9') {
        size_t digits = 0;
        while (digits < pending.size() && pending[digits] >= '0' && pending[digits] <= '9')
            ++digits;
        // Nine digits at most keep stoul from overflowing.
        if (digits > 9)
            return FrameStatus::Bad;
        if (digits == pending.size())
            return FrameStatus::Incomplete;
        if (pending[digits] != ' ')
            return FrameStatus::Bad;
        size_t length = std::stoul(pending.substr(0, digits));
        // "5 hello" needs 1 + 1 + 5 = 7 bytes.
        if (pending.size() < digits + 1 + length)
            return FrameStatus::Incomplete;
        message = pending.substr(digits + 1, length);
        pending.erase(0, digits + 1 + length);
        return FrameStatus::Done;
    }
    size_t lf = pending.find('\n');
    if (lf == std::string::npos)
        return FrameStatus::Incomplete;
    message = pending.substr(0, lf);
    pending.erase(0, lf + 1);
    return FrameStatus::Done;
}

}  // namespace harness
