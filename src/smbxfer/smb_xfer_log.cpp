// The SMB service's transfer entry: normalised address, level filter.
#include "common/export.h"
#include "fileoperationlogxfer/level_table.h"
#include "frontends/normalize_ip.h"
#include "smbxfer/unit_name.h"

namespace {

// Out of line, so that the entry's test for a dropped event needs no frame.
[[gnu::noinline]] int logThroughFilter(const char *ip, const char *user, const char *event,
                                       uint64_t size, const char *path, int isDir) {
    kovalog::frontends::AddressCopy copy;
    return KOVALogXferLogWithLevel(kovalog::frontends::NormalizeIP(ip, copy), user, event, size,
                                   path, isDir, kovalog::smb::kSmbProtocol);
}

}  // namespace

KOVALOG_EXPORT int KOVALogSMBXferLog(const char *ip, const char *user, const char *event,
                                     uint64_t size, const char *path, int isDir) {
    // Most SMB operations are filtered out: once the table is loaded, such
    // an event costs the lookup alone, not the address's normalisation.
    if (kovalog::xfer::IsXferEventFilteredOut(event) != 0)
        return 0;
    return logThroughFilter(ip, user, event, size, path, isDir);
}
