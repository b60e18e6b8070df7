// The services' protocol ids as the library numbers them, with the names the
// records and syslog show and the short names the command line takes.
#ifndef KOVALOGD_PROTOCOL_TABLE_H
#define KOVALOGD_PROTOCOL_TABLE_H

#include <array>
#include <optional>
#include <string_view>

namespace kovalogd {

struct Protocol {
    int id;
    std::string_view name;     // APP-NAME in syslog, "protocol" in the store
    std::string_view service;  // what `kovalog --service` takes
};

// Ids 2 and 3 are both the web file manager.
inline constexpr std::array<Protocol, 7> kProtocols{{
    {1, "FtpGate", "ftp"},
    {2, "WebDesk", "webdesk"},
    {3, "WebDesk", "webdesk"},
    {4, "DavGate", "webdav"},
    {5, "SmbGate", "smb"},
    {6, "AfpGate", "afp"},
    {7, "TftpGate", "tftp"},
}};

inline constexpr int kSmbProtocolId = 5;

inline std::optional<std::string_view> protocolName(long id) {
    for (const auto &p : kProtocols)
        if (p.id == id) return p.name;
    return std::nullopt;
}

}  // namespace kovalogd

#endif
