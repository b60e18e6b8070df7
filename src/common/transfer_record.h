#ifndef KOVALOG_COMMON_TRANSFER_RECORD_H
#define KOVALOG_COMMON_TRANSFER_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "common/event_texts.h"
#include "kovalog.h"

namespace kovalog {

// One transfer record: its text is at most kRecordSize - 1 bytes, cut there.
inline constexpr size_t kRecordSize = 5120;
static_assert(kRecordSize == KOVALOG_MAX_RECORD_BYTES + 1, "the header states the cut");

// Formats "<protocol>ip\tuser\tevent\tsize\tpath\tisDir", and with
// aclColumn a seventh column, into buffer (capacity bytes, at least 1), cut
// at capacity - 1 bytes. Gives the length of the text: the datagram carries
// no NUL.
size_t formatTransferRecord(char *buffer, size_t capacity, int protocol, const EventTexts &texts,
                            uint64_t size, int isDir, const char *aclColumn = nullptr) noexcept;

}  // namespace kovalog

#endif
