#include "common/event_arguments.h"

#include <syslog.h>

#include "common/is_valid_ip.h"

namespace kovalog {

bool eventArgumentsValid(const char *unitName, const char *ip, const char *user, const char *event,
                         const char *path) noexcept {
    // Two statements, so that the line in the message tells a missing text
    // from an address that is not numeric.
    if (ip == nullptr || user == nullptr || event == nullptr || path == nullptr) {
        syslog(LOG_ERR, "%s (%d) Bad parameter.", unitName, __LINE__);
        return false;
    }
    if (addressFamilyOf(ip) == 0) {
        syslog(LOG_ERR, "%s (%d) Bad parameter.", unitName, __LINE__);
        return false;
    }
    return true;
}

}  // namespace kovalog
