#include "record_printer.h"

#include <fmt/format.h>
#include <time.h>

#include <cmath>

#include "control_escapes.h"
#include "structured_data_text.h"

namespace kovalogd {

namespace {

// The fraction is cut, not rounded, and padded to three digits: a time ending in .25 shows .250.
std::string localTime(double at) {
    const time_t seconds = static_cast<time_t>(at);
    const int millis = static_cast<int>(std::fmod(at, 1.0) * 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char text[32];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return fmt::format("{}.{:03d}", text, millis);
}

// The time it came and who sent it.
std::string arrival(const Received &item) {
    return localTime(item.receivedAt) + " " + senderText(item.sender);
}

template <typename T>
std::string shown(const std::optional<T> &value) {
    if (!value)
        return "-";
    if constexpr (std::is_arithmetic_v<T>)
        return std::to_string(*value);
    else
        return terminalText(*value);
}

// [PROCID]: MESSAGE [structured data], and why it did not parse.
std::string messageTail(std::string_view raw, const SyslogFields &fields,
                        const std::string &error) {
    std::string line;
    if (fields.procId)
        line += "[" + terminalText(*fields.procId) + "]";
    line += ": " + shown(fields.message);
    if (!fields.structuredData.empty())
        line += " " + structuredDataText(fields.structuredData);
    if (!error.empty())
        line += fmt::format(" NOT PARSED ({}): \"{}\"", error, terminalText(raw.substr(0, 200)));
    return line;
}

}  // namespace

std::string transferLine(int64_t id, const Received &item, const TransferFields &fields,
                         const std::string &error) {
    const std::string_view raw = item.bytes;
    if (!error.empty())
        return fmt::format("transfer #{} {} NOT PARSED ({}): {} bytes \"{}\"", id, arrival(item),
                           error, raw.size(),
                           terminalText(raw.substr(0, 200)) + (raw.size() > 200 ? "..." : ""));
    std::string line = fmt::format("transfer #{} {} {} {} {} {} {} {} {}", id, arrival(item),
                                   shown(fields.protocol), shown(fields.ip), shown(fields.user),
                                   shown(fields.event), shown(fields.size), shown(fields.path),
                                   fields.isDir.value_or(0) ? "folder" : "file");
    if (fields.acl)
        line += fmt::format(" acl={}", fields.acl->empty() ? "(none)" : *fields.acl);
    return line;
}

std::string syslogLine(int64_t id, const Received &item, const SyslogFields &fields,
                       const std::string &error) {
    std::string line =
        fmt::format("syslog   #{} {} {} <{}.{}> {} {}", id, arrival(item), shown(fields.form),
                    shown(fields.facility), shown(fields.severity), shown(fields.hostname),
                    shown(fields.appName));
    return line + messageTail(item.bytes, fields, error);
}

std::string diagnosticLine(int64_t id, const Received &item, const SyslogFields &fields,
                           const std::string &error) {
    const std::string line =
        fmt::format("diag     #{} {} <{}.{}> {}", id, arrival(item), shown(fields.facility),
                    shown(fields.severity), shown(fields.appName));
    return line + messageTail(item.bytes, fields, error);
}

}  // namespace kovalogd
