// Reads one transfer record "<id>ip\tuser\tevent\tsize\tpath\tisDir[\tacl]".
// Whatever does not parse is reported, never dropped. The rule for the
// columns: the protocol id is read whenever it is there; the others are
// filled only when the record is unambiguous: not cut by its sender, its
// type's count of columns (six; seven for an SMB permission change), a
// decimal size and a numeric isDir. Else they all stay empty and the error
// starts "ambiguous: " (a tab inside a text column shifts the rest, and in
// a cut record can make up for the columns the cut took).
#ifndef KOVALOGD_TRANSFER_RECORD_PARSER_H
#define KOVALOGD_TRANSFER_RECORD_PARSER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovalog.h"

namespace kovalogd {

// The senders' buffers hold one byte less for the NUL: a record of exactly
// this length was cut by its sender.
inline constexpr std::size_t kPlainRecordCut = KOVALOG_MAX_RECORD_BYTES;
inline constexpr std::size_t kPermChangeRecordCut = KOVALOG_MAX_PERMCHG_RECORD_BYTES;

struct TransferFields {
    std::optional<int64_t> protocolId;
    std::optional<std::string_view> protocol;
    std::optional<std::string_view> ip, user, event;
    std::optional<uint64_t> size;
    std::optional<std::string> path;
    std::optional<int64_t> isDir;
    std::optional<std::string_view> acl;
    std::string error;  // empty when the whole record parsed
};

// The views point into raw.
TransferFields parseTransferRecord(std::string_view raw);

}  // namespace kovalogd

#endif
