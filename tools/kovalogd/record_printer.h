// One line per stored row on standard output, for --foreground.
#ifndef KOVALOGD_RECORD_PRINTER_H
#define KOVALOGD_RECORD_PRINTER_H

#include <cstdint>
#include <string>
#include <string_view>

#include "received.h"
#include "syslog_message_parser.h"
#include "transfer_record_parser.h"

namespace kovalogd {

// "KIND #ID TIME uid=U gid=G pid=P ...": the item's time, sender and fields.
std::string transferLine(int64_t id, const Received &item, const TransferFields &fields,
                         const std::string &error);
std::string syslogLine(int64_t id, const Received &item, const SyslogFields &fields,
                       const std::string &error);
std::string diagnosticLine(int64_t id, const Received &item, const SyslogFields &fields,
                           const std::string &error);

}  // namespace kovalogd

#endif
