// Reads one transfer record "<id>ip\tuser\tevent\tsize\tpath\tisDir[\tacl]".
// Whatever does not parse is reported, never dropped: the fields that could
// be read are kept beside the reason.
#ifndef KOVALOGD_TRANSFER_RECORD_PARSER_H
#define KOVALOGD_TRANSFER_RECORD_PARSER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovalogd {

// The senders' buffers hold one byte less for the NUL: a record of exactly
// this length was cut by its sender.
inline constexpr std::size_t kPlainRecordCut = 5119;
inline constexpr std::size_t kPermChangeRecordCut = 10513;

struct TransferFields {
    std::optional<int64_t> protocolId;
    std::optional<std::string_view> protocol;
    std::optional<std::string_view> ip, user, event;
    std::optional<uint64_t> size;
    std::optional<std::string> path;  // a path may hold tabs: rejoined
    std::optional<int64_t> isDir;
    std::optional<std::string_view> acl;
    std::string error;  // empty when the whole record parsed
};

// The views point into raw.
TransferFields parseTransferRecord(std::string_view raw);

}  // namespace kovalogd

#endif
