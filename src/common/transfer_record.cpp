/*
 * Lays out one transfer record as a single chain of appends to a BoundedText over the caller's
 * buffer.
 */
#include "common/transfer_record.h"

#include "common/bounded_text.h"

namespace kovalog {

size_t formatTransferRecord(char *buffer, size_t capacity, int protocol, const EventTexts &texts,
                            uint64_t size, int isDir, const char *aclColumn) noexcept {
    // "<%d>%s\t%s\t%s\t%llu\t%s\t%d", then "\t%s" for the ACL column.
    BoundedText record(buffer, capacity);
    // No tab follows '>': protocol 1 gives "<1>" directly before the ip.
    record.character('<')
        .signedDecimal(protocol)
        .character('>')
        .text(texts.ip)
        .character('\t')
        .text(texts.user)
        .character('\t')
        .text(texts.event)
        .character('\t')
        .unsignedDecimal(size)
        .character('\t')
        .text(texts.path)
        .character('\t')
        .signedDecimal(isDir);
    // A null column drops its tab too, so the record then ends right after isDir.
    if (aclColumn != nullptr)
        record.character('\t').text(aclColumn);
    return record.finish();
}

}  // namespace kovalog
