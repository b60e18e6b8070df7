#ifndef KOVALOG_COMMON_PROTOCOL_TABLE_H
#define KOVALOG_COMMON_PROTOCOL_TABLE_H

#include <array>

namespace kovalog {

// The protocol id that each service's entry passes.
inline constexpr int kFtpProtocol = 1;      // KOVALogFTPXferLog
inline constexpr int kWebDeskProtocol = 3;  // KOVALogHUBFMXferLog
inline constexpr int kWebDavProtocol = 4;   // KOVALogWebDAVXferLog
inline constexpr int kSmbProtocol = 5;      // KOVALogSMBXferLog, KOVALogSMBPermChgLog
inline constexpr int kAfpProtocol = 6;      // KOVALogAFPXferLog
inline constexpr int kTftpProtocol = 7;     // KOVALogTFTPXferLog

struct Protocol {
    int id;
    const char *name;  // the syslog tag and the section of the level configuration
};

// In id order from 1. Ids 2 and 3 are both the web file manager; no entry
// passes 2.
inline constexpr std::array<Protocol, 7> kProtocols{{
    {kFtpProtocol, "FtpGate"},
    {2, "WebDesk"},
    {kWebDeskProtocol, "WebDesk"},
    {kWebDavProtocol, "DavGate"},
    {kSmbProtocol, "SmbGate"},
    {kAfpProtocol, "AfpGate"},
    {kTftpProtocol, "TftpGate"},
}};

constexpr bool idsFollowRows() {
    for (unsigned i = 0; i < kProtocols.size(); ++i)
        if (kProtocols[i].id != static_cast<int>(i + 1))
            return false;
    return true;
}
static_assert(idsFollowRows(), "protocolName indexes the table by id");

// The name of a protocol id, or null outside 1 to 7.
constexpr const char *protocolName(int protocol) {
    return protocol >= 1 && protocol <= static_cast<int>(kProtocols.size())
               ? kProtocols[static_cast<unsigned>(protocol - 1)].name
               : nullptr;
}

}  // namespace kovalog

#endif
