// The entries behind the level filter.
#include <syslog.h>

#include "common/export.h"
#include "common/unit_names.h"
#include "level/level_table.h"

using kovalog::xfer::kUnitName;

namespace {

// Without a table nothing is silenced: a broken configuration costs
// messages, never records.
bool eventEnabled(int protocol, const char *event) noexcept {
    if (kovalog::xfer::LoadXferLogLevel(protocol) < 0)
        syslog(LOG_ERR, "%s:%d get xferlog level failed, fall back to all transfer log", kUnitName,
               __LINE__);
    return kovalog::xfer::IsXferEventEnabled(event) != 0;
}

}  // namespace

KOVALOG_EXPORT KOVALOG_FLATTENED int KOVALogXferLogWithLevel(const char *ip, const char *user,
                                                             const char *event, uint64_t size,
                                                             const char *path, int isDir,
                                                             int protocol) {
    if (!eventEnabled(protocol, event))
        return 0;
    return KOVALogXferLog(ip, user, event, size, path, isDir, protocol);
}

KOVALOG_EXPORT int KOVALogXferLogWithPlugin(int protocol, const char *event,
                                            const XferLogPlugin *plugin,
                                            int (*callback)(void *payload)) {
    // A failure, not a dropped event: the caller must be able to tell.
    if (plugin == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameter.", kUnitName, __LINE__);
        return -1;
    }
    if (!eventEnabled(protocol, event))
        return 0;
    if (plugin->filter != nullptr && plugin->filter(plugin->filterArg) == 0)
        return 0;
    if (callback == nullptr)
        return 0;
    return callback(plugin->payload);
}
