#ifndef KOVALOG_COMMON_TRANSFER_RECORD_H
#define KOVALOG_COMMON_TRANSFER_RECORD_H

#include <stddef.h>
#include <stdint.h>

namespace kovalog {

// One transfer record: its text is at most kRecordSize - 1 bytes, cut there.
inline constexpr size_t kRecordSize = 5120;

// Formats "<protocol>ip\tuser\tevent\tsize\tpath\tisDir" into record and
// gives the length of the text (the datagram carries no NUL).
size_t formatTransferRecord(char (&record)[kRecordSize], int protocol, const char *ip,
                            const char *user, const char *event, uint64_t size,
                            const char *path, int isDir) noexcept;

}  // namespace kovalog

#endif
