#include "fileoperationlogxfer/syslog_format.h"

#include <cstring>

#include "common/fixed_paths.h"
#include "kovacore.h"

namespace kovalog::xfer {

int GetSyslogFormat() noexcept {
    char value[1024];
    if (KOLIBFileGetKeyValue(kClientConfPath, "server_format", value, sizeof value, 0) <= 0)
        return 1;
    // Exactly "ietf": no case folding, nothing before or after it.
    return std::strcmp(value, "ietf") == 0 ? 2 : 1;
}

}  // namespace kovalog::xfer
