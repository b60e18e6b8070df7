// The SMB service's transfer entry: normalised address, level filter.
#include "common/export.h"
#include "frontends/normalize_ip.h"
#include "smbxfer/unit_name.h"

KOVALOG_EXPORT int KOVALogSMBXferLog(const char *ip, const char *user, const char *event,
                                     uint64_t size, const char *path, int isDir) {
    kovalog::frontends::AddressCopy copy;
    return KOVALogXferLogWithLevel(kovalog::frontends::NormalizeIP(ip, copy), user, event, size,
                                   path, isDir, kovalog::smb::kSmbProtocol);
}
