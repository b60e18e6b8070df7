// The daemon's database: one row per datagram, per syslog message and per
// diagnostic, parsed or not, written in batched transactions.
#ifndef KOVALOGD_RECORD_STORE_H
#define KOVALOGD_RECORD_STORE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "received.h"
#include "sqlite_handle.h"
#include "syslog_message_parser.h"
#include "transfer_record_parser.h"

namespace kovalogd {

class RecordStore {
public:
    // Creates the database and its tables when missing.
    explicit RecordStore(const std::string &path);

    void begin();
    void commit();
    void rollback();

    // The row ids. The item's time, bytes and sender with its fields.
    int64_t addTransfer(const Received &item, const TransferFields &fields,
                        const std::string &error);
    int64_t addSyslog(const Received &item, const SyslogFields &fields, const std::string &error);
    int64_t addDiagnostic(const Received &item, const SyslogFields &fields,
                          const std::string &error);

private:
    Database db_;
    Statement begin_, commit_, rollback_, insertTransfer_, insertSyslog_;
    Statement insertDiagnostic_;
};

// The JSON text of a message's structured data, or empty for none.
std::string structuredDataJson(const SyslogFields &fields);

}  // namespace kovalogd

#endif
