#include "syslog/syslog_format.h"

#include <cstring>

#include "common/fixed_paths.h"
#include "kovacore.h"
#include "kovasdk.h"

namespace kovalog::xfer {

int GetSyslogFormat() noexcept {
    char value[1024];
    if (KOLIBFileGetKeyValue(kClientConfPath, "server_format", value, sizeof value, 0) <= 0)
        return SYSLOG_FORM_TRADITIONAL;
    // Exactly "ietf": no case folding, nothing before or after it.
    return std::strcmp(value, "ietf") == 0 ? SYSLOG_FORM_IETF : SYSLOG_FORM_TRADITIONAL;
}

}  // namespace kovalog::xfer
