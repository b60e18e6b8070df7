#ifndef KOVALOG_COMMON_PROTOCOL_NAMES_H
#define KOVALOG_COMMON_PROTOCOL_NAMES_H

#include <array>

namespace kovalog {

// Indexed by protocol id less one; the name is the syslog tag and the
// section of the level configuration. Ids 2 and 3 are both the web file
// manager.
inline constexpr std::array<const char *, 7> kProtocolNames = {
    "FtpGate", "WebDesk", "WebDesk", "DavGate", "SmbGate", "AfpGate", "TftpGate"};

// The name of a protocol id, or null outside 1 to 7.
constexpr const char *protocolName(int protocol) {
    return protocol >= 1 && protocol <= static_cast<int>(kProtocolNames.size())
               ? kProtocolNames[static_cast<unsigned>(protocol - 1)]
               : nullptr;
}

}  // namespace kovalog

#endif
