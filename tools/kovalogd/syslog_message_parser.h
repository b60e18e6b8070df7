// Reads one syslog message in either form the library writes:
//   RFC 5424:    <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD [MSG]
//   traditional: <PRI>TIMESTAMP HOSTNAME TAG[PID]: MSG
// A header that does not read is reported beside what could be read.
#ifndef KOVALOGD_SYSLOG_MESSAGE_PARSER_H
#define KOVALOGD_SYSLOG_MESSAGE_PARSER_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovalogd {

struct SdElement {
    std::string id;
    std::vector<std::pair<std::string, std::string>> params;  // values unescaped
};

struct SyslogFields {
    std::optional<std::string_view> form;  // "rfc5424" or "traditional"
    std::optional<int> facility, severity;
    std::optional<std::string_view> timestamp, hostname, appName, procId, msgId;
    std::vector<SdElement> structuredData;
    std::optional<std::string_view> message;
    std::string error;  // empty when the header parsed
};

// The views point into raw.
SyslogFields parseSyslogMessage(std::string_view raw);
// A message as a program writes it to the machine's /dev/log: the
// traditional form has no HOSTNAME there (<PRI>TIMESTAMP TAG[PID]: MSG).
SyslogFields parseLocalSyslogMessage(std::string_view raw);

}  // namespace kovalogd

#endif
