/*
 * Turns command-line filters into one SELECT over a table of the daemon's database and hands back
 * its rows as typed cells. openStore comes first: it opens the file read-only and refuses a layout
 * that the SQL here does not fit. The RecordQuery constructor then picks the table and its column
 * list, and builds the WHERE text and the parameter list side by side. fetch joins these into a
 * statement, binds by position and reads the rows, and can be called again with a higher afterId.
 * Filter values reach SQLite as bound parameters, while names and expressions come from the
 * constant lists below.
 */
#include "record_query.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "protocol_table.h"
#include "store_schema.h"
#include "structured_data_text.h"
#include "syslog_message_parser.h"
#include "time_bounds.h"

namespace kovalog_cli {

namespace {

// One output column: the heading or key it is shown under, and the SQL that computes it from the
// stored row. Both are pasted into the statement as they are, so they must stay constants of the
// program.
struct ColumnSql {
    const char *name;
    const char *expression;
};

// 'unixepoch' has to follow the value directly, as it tells SQLite to read the number as Unix
// seconds; 'localtime' then shifts the result to this machine's zone. %f gives the seconds with
// three decimals.
constexpr const char kLocalTime[] =
    "strftime('%Y-%m-%d %H:%M:%f', received_at, 'unixepoch', 'localtime')";
// The same instant without the zone shift, so the closing Z is true: a received_at of 0 gives
// 1970-01-01T00:00:00.000Z.
constexpr const char kUtcTime[] = "strftime('%Y-%m-%dT%H:%M:%fZ', received_at, 'unixepoch')";

// The id stays first in each of these lists: RecordQuery::idOf reads the first cell, and the outer
// ORDER BY id in fetch finds the column by this name. The acl size is worked out from the base64
// text without decoding it: four characters make three bytes, less one for each closing "=".
// "QUJDRA==" has 8 characters, so 8 / 4 * 3 - 1 - 1 = 4 bytes.
const std::vector<ColumnSql> kTransferTable = {
    {"id", "id"},
    {"received", kLocalTime},
    {"uid", "sender_uid"},
    {"pid", "sender_pid"},
    {"service", "coalesce(protocol, '#' || protocol_id)"},
    {"ip", "ip"},
    {"user", "user"},
    {"event", "event"},
    {"size", "size"},
    {"path", "path"},
    {"type", "CASE WHEN is_dir IS NULL THEN NULL WHEN is_dir != 0 THEN 'folder' ELSE 'file' END"},
    {"acl",
     "CASE WHEN acl IS NULL THEN NULL WHEN acl = '' THEN 'empty' ELSE"
     " (length(acl) / 4 * 3 - (acl LIKE '%=') - (acl LIKE '%==')) || ' bytes' END"},
    {"problem", "error"},
};

// These names become the CSV header and the JSON keys, and the JSON writer treats "size" by name,
// so renaming a column changes the output programs read. Values stay as stored: is_dir is a number
// here, not a word.
const std::vector<ColumnSql> kTransferFull = {
    {"id", "id"},
    {"received_at", kUtcTime},
    {"protocol_id", "protocol_id"},
    {"protocol", "protocol"},
    {"ip", "ip"},
    {"user", "user"},
    {"event", "event"},
    {"size", "size"},
    {"path", "path"},
    {"is_dir", "is_dir"},
    {"acl", "acl"},
    {"error", "error"},
    {"sender_uid", "sender_uid"},
    {"sender_gid", "sender_gid"},
    {"sender_pid", "sender_pid"},
    {"raw", "CAST(raw AS TEXT)"},
};

// fetch rewrites two of these columns after reading them, and finds them by the names "priority"
// and "structured data". The priority is NULL when either the facility or the severity is NULL.
const std::vector<ColumnSql> kSyslogTable = {
    {"id", "id"},
    {"received", kLocalTime},
    {"uid", "sender_uid"},
    {"pid", "sender_pid"},
    {"form", "form"},
    {"priority", "facility * 8 + severity"},
    {"host", "hostname"},
    {"app", "app_name"},
    {"procid", "procid"},
    {"message", "message"},
    // Read again from the raw bytes: the stored JSON cannot hold a value
    // that is not UTF-8.
    {"structured data", "raw"},
    {"problem", "error"},
};

// Unlike the short list, this one gives structured_data as the stored JSON, with an underscore in
// its name; the JSON writer looks for exactly that name to nest the value instead of quoting it.
const std::vector<ColumnSql> kSyslogFull = {
    {"id", "id"},
    {"received_at", kUtcTime},
    {"form", "form"},
    {"facility", "facility"},
    {"severity", "severity"},
    {"timestamp", "timestamp"},
    {"hostname", "hostname"},
    {"app_name", "app_name"},
    {"procid", "procid"},
    {"msgid", "msgid"},
    {"structured_data", "structured_data"},
    {"message", "message"},
    {"error", "error"},
    {"sender_uid", "sender_uid"},
    {"sender_gid", "sender_gid"},
    {"sender_pid", "sender_pid"},
    {"raw", "CAST(raw AS TEXT)"},
};

const std::vector<ColumnSql> kDiagnosticsTable = {
    {"id", "id"},
    {"received", kLocalTime},
    {"uid", "sender_uid"},
    {"pid", "sender_pid"},
    {"priority", "facility * 8 + severity"},
    {"app", "app_name"},
    {"procid", "procid"},
    {"message", "message"},
    {"problem", "error"},
};

const std::vector<ColumnSql> kDiagnosticsFull = {
    {"id", "id"},
    {"received_at", kUtcTime},
    {"facility", "facility"},
    {"severity", "severity"},
    {"timestamp", "timestamp"},
    {"app_name", "app_name"},
    {"procid", "procid"},
    {"message", "message"},
    {"error", "error"},
    {"sender_uid", "sender_uid"},
    {"sender_gid", "sender_gid"},
    {"sender_pid", "sender_pid"},
    {"raw", "CAST(raw AS TEXT)"},
};

// The two members are references to the lists above, which live as long as the program, so a
// SourceTables can be returned by value without copying a list.
struct SourceTables {
    const char *table;
    const std::vector<ColumnSql> &forTable;
    const std::vector<ColumnSql> &full;
};

SourceTables tablesOf(Source source) {
    switch (source) {
    case Source::Transfers:
        return {"transfer_records", kTransferTable, kTransferFull};
    case Source::Syslog:
        return {"syslog_messages", kSyslogTable, kSyslogFull};
    case Source::Diagnostics:
        break;
    }
    // Diagnostics leaves the switch and ends here, so the function returns something on every
    // path.
    return {"diagnostics", kDiagnosticsTable, kDiagnosticsFull};
}

// The position is the facility number, that is the priority divided by 8, so the order must not
// change. 24 facilities of 8 severities give the priorities 0 to 191 that priorityName accepts.
constexpr std::array<const char *, 24> kFacilities = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "audit",  "alert",  "clock",
    "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};
constexpr std::array<const char *, 8> kSeverities = {"emerg",   "alert",  "crit", "err",
                                                     "warning", "notice", "info", "debug"};

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads the whole text as a decimal number from 0 to 2^63-1. from_chars skips no blanks and takes
// no "+"; the test of ptr refuses a tail as in "12x", ec reports an overflow, and "-5" parses but
// fails the sign test.
int64_t idNumber(const std::string &text, const char *option) {
    int64_t value = -1;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0)
        throw std::invalid_argument(std::string(option) + " takes a number, not \"" + text + "\"");
    return value;
}

// A number, or a user name of this machine.
int64_t uidOf(const std::string &user) {
    // A text of digits is taken as a uid without asking the user database, so an account whose
    // name is all digits cannot be picked by that name.
    if (!user.empty() &&
        std::all_of(user.begin(), user.end(), [](unsigned char c) { return std::isdigit(c); }))
        return idNumber(user, "--uid");
    if (const passwd *entry = getpwnam(user.c_str()))
        return entry->pw_uid;
    throw std::invalid_argument("--uid: no user \"" + user + "\" here; give a number");
}

// The list inside an IN (...): 3 gives "?,?,?". The caller must bind exactly as many values.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ",?" : "?";
    return text;
}

// A structured-data parameter of the message equal to (or matching) value.
std::string sdParameterTest(const char *name, const char *comparison) {
    // json_tree visits the values at every depth, so the parameter is found whichever element
    // holds it. Name and comparison go into the SQL text and must be literals from this file; the
    // value wanted is left as a "?" for fetch to bind.
    return std::string("EXISTS (SELECT 1 FROM json_tree(structured_data) WHERE key = '") + name +
           "' AND atom " + comparison + " ?)";
}

Cell cellAt(sqlite3_stmt *statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_NULL:
        return std::monostate{};
    // Text and blobs are both read as bytes with their length, so a NUL inside does not end the
    // value. SQLite returns a null pointer for an empty blob, which std::string must not be given,
    // hence the "".
    default: {
        const auto *text = static_cast<const char *>(sqlite3_column_blob(statement, column));
        return std::string(text ? text : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    }
}

// Parses the raw message again and gives its structured data as Shown, which the table writer
// prints without escaping it a second time. A NULL raw, or a message without structured data,
// becomes an empty cell.
Cell structuredDataOf(const Cell &raw) {
    const auto *bytes = std::get_if<std::string>(&raw);
    if (bytes == nullptr)
        return std::monostate{};
    const kovalogd::SyslogFields fields = kovalogd::parseSyslogMessage(*bytes);
    if (fields.structuredData.empty())
        return std::monostate{};
    return Shown{kovalogd::structuredDataText(fields.structuredData)};
}

// Splits a priority into its two names: 86 / 8 = 10 is authpriv and 86 % 8 = 6 is info, so it
// shows as "authpriv.info". NULL or a number outside 0 to 191 is returned as it is, which also
// keeps the array indexes in range.
Cell priorityName(const Cell &cell) {
    const auto *value = std::get_if<int64_t>(&cell);
    if (value == nullptr || *value < 0 || *value > 191)
        return cell;
    return std::string(kFacilities[static_cast<std::size_t>(*value / 8)]) + "." +
           kSeverities[static_cast<std::size_t>(*value % 8)];
}

}  // namespace

std::vector<kovalogd::Protocol> protocolsFor(const std::string &service) {
    // Collects every match instead of stopping at the first, as several protocols may share a
    // service. p.service is compared as it stands, so a table entry with capitals there would not
    // be found. The result holds at least one entry, because none found throws.
    std::vector<kovalogd::Protocol> found;
    const std::string wanted = lowered(service);
    for (const auto &p : kovalogd::kProtocols)
        if (wanted == p.service || wanted == lowered(std::string(p.name)) ||
            wanted == std::to_string(p.id))
            found.push_back(p);
    if (found.empty())
        throw std::invalid_argument("unknown service \"" + service +
                                    "\"; one of ftp, webdesk, webdav, smb, afp, tftp, a protocol "
                                    "name (FtpGate, WebDesk, DavGate, SmbGate, AfpGate, "
                                    "TftpGate) or an id 1 to 7");
    return found;
}

// Keeps a reference to db, which must outlive this object.
RecordQuery::RecordQuery(kovalogd::Database &db, Source source, Detail detail,
                         const Filters &filters)
    : db_(db) {
    const bool transfers = source == Source::Transfers;
    const SourceTables tables = tablesOf(source);
    table_ = tables.table;
    const auto &columns = detail == Detail::Table ? tables.forTable : tables.full;
    for (const auto &column : columns) {
        names_.emplace_back(column.name);
        expressions_.emplace_back(column.expression);
    }

    // Asked here so that a database lacking the table gives a message that says what to do, rather
    // than an SQL error from fetch.
    kovalogd::Statement known(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    known.bind(1, std::string_view(table_));
    if (!known.step())
        throw std::runtime_error("no table " + table_ +
                                 " in this database yet: kovalogd adds it when it next opens it");

    // Each test below adds its "?" and its value in the same order, since fetch binds by position;
    // a new filter must keep the two in step.
    std::vector<std::string> tests;
    // Refused rather than ignored, so that nobody takes unfiltered rows for filtered ones. Past
    // this point, a false transfers in the next four tests means syslog.
    if (source == Source::Diagnostics && !(filters.service.empty() && filters.user.empty() &&
                                           filters.event.empty() && filters.pathGlob.empty()))
        throw std::invalid_argument(
            "--service, --user, --event and --path select events; with --diagnostics only "
            "--uid, --pid, --since and --until apply");
    if (!filters.service.empty()) {
        const auto protocols = protocolsFor(filters.service);
        if (transfers) {
            tests.push_back("protocol_id IN (" + placeholders(protocols.size()) + ")");
            for (const auto &p : protocols)
                parameters_.emplace_back(static_cast<int64_t>(p.id));
        } else {
            // The syslog columns include no protocol id, so the name is compared. It is taken from
            // the protocol table, not from what was typed, because = tells capitals apart.
            tests.push_back("app_name = ?");
            parameters_.emplace_back(std::string(protocols.front().name));
        }
    }
    if (!filters.user.empty()) {
        tests.push_back(transfers ? "user = ?" : sdParameterTest("luser", "="));
        parameters_.emplace_back(filters.user);
    }
    if (!filters.event.empty()) {
        tests.push_back(transfers ? "event = ?" : sdParameterTest("event", "="));
        parameters_.emplace_back(filters.event);
    }
    if (!filters.pathGlob.empty()) {
        tests.push_back(transfers ? "path GLOB ?" : sdParameterTest("fname", "GLOB"));
        parameters_.emplace_back(filters.pathGlob);
    }
    if (!filters.uid.empty()) {
        tests.push_back("sender_uid = ?");
        parameters_.emplace_back(uidOf(filters.uid));
    }
    if (!filters.pid.empty()) {
        tests.push_back("sender_pid = ?");
        parameters_.emplace_back(idNumber(filters.pid, "--pid"));
    }
    if (!filters.since.empty()) {
        tests.push_back("received_at >= ?");
        // Worked out once, here: a relative text such as "-10 minutes" counts from the building of
        // the query, and the limit stays put over later calls of fetch. Both limits are inclusive.
        parameters_.emplace_back(unixTimeOf(db, filters.since));
    }
    if (!filters.until.empty()) {
        tests.push_back("received_at <= ?");
        parameters_.emplace_back(unixTimeOf(db, filters.until));
    }
    // Each test starts with AND because fetch puts "id > ?" before them; with no filters where_
    // stays empty and the SQL is still valid.
    for (const auto &test : tests)
        where_ += " AND " + test;
    namesPriority_ = !transfers && detail == Detail::Table;
    showsStructuredData_ = source == Source::Syslog && detail == Detail::Table;
}

std::vector<Row> RecordQuery::fetch(int64_t afterId, std::optional<int64_t> lastCount) {
    std::string select = "SELECT ";
    // The names are quoted because "structured data" holds a blank.
    for (std::size_t i = 0; i < names_.size(); ++i)
        select += (i ? ", " : "") + expressions_[i] + " AS \"" + names_[i] + "\"";
    select += " FROM " + table_ + " WHERE id > ?" + where_;
    // For the newest rows the inner SELECT takes them from the top down and the outer one turns
    // them round: of ids 1 to 50, a lastCount of 10 gives 41 to 50 in rising order.
    const std::string sql =
        lastCount ? "SELECT * FROM (" + select + " ORDER BY id DESC LIMIT ?) ORDER BY id"
                  : select + " ORDER BY id";

    kovalogd::Statement statement(db_, sql);
    // The order of binding follows the "?" marks in the text: afterId, then the filters, then the
    // LIMIT.
    int index = 1;
    statement.bind(index++, afterId);
    for (const auto &parameter : parameters_)
        std::visit(
            [&](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                // The view points into parameters_, a member that outlives the statement. Numbers
                // go in as numbers.
                if constexpr (std::is_same_v<T, std::string>)
                    statement.bind(index++, std::string_view(value));
                else
                    statement.bind(index++, value);
            },
            parameter);
    if (lastCount)
        statement.bind(index++, *lastCount);

    std::vector<Row> rows;
    const int count = static_cast<int>(names_.size());
    while (statement.step()) {
        Row row;
        row.reserve(names_.size());
        for (int column = 0; column < count; ++column) {
            Cell cell = cellAt(statement.get(), column);
            const std::string &name = names_[static_cast<std::size_t>(column)];
            if (namesPriority_ && name == "priority")
                cell = priorityName(cell);
            if (showsStructuredData_ && name == "structured data")
                cell = structuredDataOf(cell);
            row.push_back(std::move(cell));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

kovalogd::Database openStore(const std::string &path) {
    // Looked for first because a read-only open does not create the file and its own error would
    // not tell how to get one.
    struct stat st;
    if (stat(path.c_str(), &st) < 0)
        throw std::runtime_error(path + ": no database there (kovalogd --db " + path +
                                 " creates it)");
    kovalogd::Database db(path, SQLITE_OPEN_READONLY);
    // Waits up to 5 seconds for a lock, so a write by the daemon at that moment does not fail the
    // query at once.
    sqlite3_busy_timeout(db.get(), 5000);
    kovalogd::Statement version(db, "PRAGMA user_version");
    version.step();
    const int found = sqlite3_column_int(version.get(), 0);
    // Tested before the general mismatch below, which would also catch this layout but could not
    // say that the daemon upgrades it.
    if (found == kovalogd::kSchemaVersionBeforeSenders)
        throw std::runtime_error(path + ": a kovalogd database of layout " + std::to_string(found) +
                                 ", without the senders: "
                                 "kovalogd brings it to layout " +
                                 std::to_string(kovalogd::kSchemaVersion) +
                                 " when it next opens it");
    // SQLite reports a user_version of 0 for a database where nobody set one, hence the separate
    // wording.
    if (found != kovalogd::kSchemaVersion)
        throw std::runtime_error(path + (found == 0 ? ": not a kovalogd database"
                                                    : ": a kovalogd database of another layout (" +
                                                          std::to_string(found) + ")"));
    return db;
}

}  // namespace kovalog_cli
