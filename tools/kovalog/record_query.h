// The rows `kovalog query` and `kovalog tail` show: one of the daemon's
// tables, filtered, with the columns the chosen output wants.
#ifndef KOVALOG_CLI_RECORD_QUERY_H
#define KOVALOG_CLI_RECORD_QUERY_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol_table.h"
#include "sqlite_handle.h"

namespace kovalog_cli {

enum class Source { Transfers, Syslog, Diagnostics };

// Table: short, human columns. Full: every stored column, for csv and json.
enum class Detail { Table, Full };

struct Filters {
    std::string service;  // ftp, smb, ... or a protocol name or id
    std::string user, event;
    std::string pathGlob;
    std::string since, until;
    std::string uid, pid;  // the sender's: a number (a user name for uid)
};

// Text already made safe for the table (the structured data, shown in its
// own escaped form).
struct Shown {
    std::string text;
};

using Cell = std::variant<std::monostate, int64_t, double, std::string, Shown>;
using Row = std::vector<Cell>;

class RecordQuery {
public:
    RecordQuery(kovalogd::Database &db, Source source, Detail detail, const Filters &filters);

    const std::vector<std::string> &columns() const { return names_; }
    // Rows with an id above afterId, oldest first; with lastCount, only the
    // newest that many.
    std::vector<Row> fetch(int64_t afterId, std::optional<int64_t> lastCount = std::nullopt);
    // The id of a row (its first column).
    static int64_t idOf(const Row &row) { return std::get<int64_t>(row.front()); }

private:
    kovalogd::Database &db_;
    std::vector<std::string> names_;
    std::vector<std::string> expressions_;
    std::string table_;
    std::string where_;
    std::vector<std::variant<std::string, double, int64_t>> parameters_;
    bool namesPriority_ = false;        // the priority shows as "facility.severity"
    bool showsStructuredData_ = false;  // the table's, read from the raw bytes
};

// The protocols a --service text names (several for the web file manager).
// Throws std::invalid_argument for an unknown one.
std::vector<kovalogd::Protocol> protocolsFor(const std::string &service);

// Opens the daemon's database for reading; clear errors for a missing file
// or one of another layout.
kovalogd::Database openStore(const std::string &path);

}  // namespace kovalog_cli

#endif
