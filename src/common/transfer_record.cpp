#include "common/transfer_record.h"

#include "common/bounded_text.h"

namespace kovalog {

size_t formatTransferRecord(char *buffer, size_t capacity, int protocol, const char *ip,
                            const char *user, const char *event, uint64_t size,
                            const char *path, int isDir, const char *aclColumn) noexcept {
    // "<%d>%s\t%s\t%s\t%llu\t%s\t%d", then "\t%s" for the ACL column.
    BoundedText record(buffer, capacity);
    record
        .character('<')
        .signedDecimal(protocol)
        .character('>')
        .text(ip)
        .character('\t')
        .text(user)
        .character('\t')
        .text(event)
        .character('\t')
        .unsignedDecimal(size)
        .character('\t')
        .text(path)
        .character('\t')
        .signedDecimal(isDir);
    if (aclColumn != nullptr)
        record.character('\t').text(aclColumn);
    return record.finish();
}

}  // namespace kovalog
