#include "common/transfer_record.h"

#include <cstdio>
#include <cstring>

namespace kovalog {

size_t formatTransferRecord(char (&record)[kRecordSize], int protocol, const char *ip,
                            const char *user, const char *event, uint64_t size,
                            const char *path, int isDir) noexcept {
    std::snprintf(record, sizeof record, "<%d>%s\t%s\t%s\t%llu\t%s\t%d", protocol, ip, user,
                  event, static_cast<unsigned long long>(size), path, isDir);
    return std::strlen(record);
}

}  // namespace kovalog
