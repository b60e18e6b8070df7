// A parser for the two forms the platform's syslog writer produces:
//   form 2 (RFC 5424): <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD [MSG]
//   form 1:            <PRI>TIMESTAMP HOSTNAME TAG: MSG
#ifndef HARNESS_SYSLOG_MESSAGE_H
#define HARNESS_SYSLOG_MESSAGE_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

struct SyslogMessage {
    bool ok = false;  // false: raw did not parse; error says where
    std::string error;
    int pri = -1;           // facility * 8 + severity (14: user.info)
    int version = 0;        // 1 for form 2, 0 for form 1
    std::string timestamp;  // as written
    std::string hostname;
    std::string appName;         // APP-NAME, or the TAG of form 1 (without "[pid]")
    std::string procId;          // PROCID, or the pid in "TAG[pid]:"; "-" when nil
    std::string msgId;           // form 2 only
    std::string structuredData;  // raw SD text, "-" when nil; empty for form 1
    std::string sdId;            // the first SD-ELEMENT's id
    std::vector<std::pair<std::string, std::string>> params;  // its params, unescaped
    std::string message;  // MSG as written (a BOM, if any, kept)

    int facility() const { return pri / 8; }
    int severity() const { return pri % 8; }
    // The first param called name, unescaped.
    std::optional<std::string> param(std::string_view name) const;
};

SyslogMessage parseSyslog(std::string_view raw);

// A param value escaped as RFC 5424 requires (\" \\ \]), for expectations.
std::string escapeParamValue(std::string_view value);

}  // namespace harness

#endif
