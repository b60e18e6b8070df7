// The services' protocol ids as the library numbers them, with the names the
// records and syslog show and the short names the command line takes.
#ifndef KOVALOGD_PROTOCOL_TABLE_H
#define KOVALOGD_PROTOCOL_TABLE_H

#include <array>
#include <optional>
#include <string_view>

#include "common/protocol_table.h"

namespace kovalogd {

struct Protocol {
    int id;
    std::string_view name;     // APP-NAME in syslog, "protocol" in the store
    std::string_view service;  // what `kovalog --service` takes
};

// The library's table, each row with its service's short name.
inline constexpr std::array<Protocol, kovalog::kProtocols.size()> kProtocols = [] {
    constexpr std::array<std::string_view, kovalog::kProtocols.size()> kServices{
        "ftp", "webdesk", "webdesk", "webdav", "smb", "afp", "tftp"};
    std::array<Protocol, kovalog::kProtocols.size()> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {kovalog::kProtocols[i].id, kovalog::kProtocols[i].name, kServices[i]};
    return table;
}();

inline constexpr int kSmbProtocolId = kovalog::kSmbProtocol;

inline std::optional<std::string_view> protocolName(long id) {
    for (const auto &p : kProtocols)
        if (p.id == id)
            return p.name;
    return std::nullopt;
}

}  // namespace kovalogd

#endif
