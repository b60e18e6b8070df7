// The SMB service's transfer entry: normalised address, level filter.
#include "common/export.h"
#include "common/normalize_ip.h"
#include "common/protocol_table.h"

KOVALOG_EXPORT KOVALOG_FLATTENED int KOVALogSMBXferLog(const char *ip, const char *user,
                                                       const char *event, uint64_t size,
                                                       const char *path, int isDir) {
    kovalog::AddressCopy copy;
    return KOVALogXferLogWithLevel(kovalog::NormalizeIP(ip, copy), user, event, size, path, isDir,
                                   kovalog::kSmbProtocol);
}
