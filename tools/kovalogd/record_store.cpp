#include "record_store.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>

#include "store_schema.h"

namespace kovalogd {

namespace {

// Locked for longer counts as a failing store: nothing is read meanwhile.
constexpr int kBusyTimeoutMs = 1000;

// Tables of an older layout get the sender columns, NULL in their rows.
void addSenderColumns(Database &db) {
    for (const char *table : kTables) {
        for (const char *column : kSenderColumns) {
            Statement has(
                db, std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
            has.bind(1, std::string_view(column));
            if (!has.step())
                db.exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " INTEGER")
                            .c_str());
        }
    }
}

Database openForWriting(const std::string &path) {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // WAL: readers (kovalog query, tail) never hold the writer up. NORMAL:
    // a commit does not wait for the disk; a crash of the machine, not of
    // the daemon, may lose the last commits.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    Statement version(db, "PRAGMA user_version");
    version.step();
    const int found = sqlite3_column_int(version.get(), 0);
    if (found != 0 && found != kSchemaVersionBeforeSenders && found != kSchemaVersion)
        throw SqliteError(path + ": database of layout " + std::to_string(found) +
                          ", this kovalogd writes layout " + std::to_string(kSchemaVersion));
    db.exec("BEGIN");
    db.exec(kSchemaSql);
    addSenderColumns(db);
    db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    db.exec("COMMIT");
    return db;
}

// pid, uid and gid, or NULLs.
struct SenderColumns {
    const Sender &sender;
};
constexpr int kSenderColumnCount = static_cast<int>(std::size(kSenderColumns));

// Raw bytes, stored as a blob rather than as text.
struct Blob {
    std::string_view bytes;
};

// A text stored as NULL when empty: the error, the structured data.
struct TextOrNull {
    std::string_view text;
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Binds one value by its type; an absent optional as NULL.
template <typename T>
void bindValue(Statement &statement, int index, const T &value) {
    if constexpr (std::is_same_v<T, SenderColumns>) {
        if (!value.sender) {
            for (int i = 0; i < kSenderColumnCount; ++i)
                statement.bindNull(index + i);
        } else {
            statement.bind(index, static_cast<int64_t>(value.sender->pid));
            statement.bind(index + 1, static_cast<int64_t>(value.sender->uid));
            statement.bind(index + 2, static_cast<int64_t>(value.sender->gid));
        }
    } else if constexpr (kIsOptional<T>) {
        if (!value)
            statement.bindNull(index);
        else
            bindValue(statement, index, *value);
    } else if constexpr (std::is_same_v<T, Blob>) {
        statement.bindBlob(index, value.bytes);
    } else if constexpr (std::is_same_v<T, TextOrNull>) {
        if (value.text.empty())
            statement.bindNull(index);
        else
            statement.bind(index, value.text);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        // SQLite's integers are signed: a larger size is kept as its digits.
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            statement.bind(index, std::string_view(std::to_string(value)));
        else
            statement.bind(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        statement.bind(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        statement.bind(index, static_cast<double>(value));
    } else {
        statement.bind(index, std::string_view(value));
    }
}

template <typename T>
inline constexpr int columnsOf = std::is_same_v<T, SenderColumns> ? kSenderColumnCount : 1;

// Binds the values to the statement's parameters in order, runs it and
// returns the new row's id.
template <typename... Values>
int64_t insert(Statement &statement, const Values &...values) {
    int index = 1;
    ((bindValue(statement, index, values), index += columnsOf<Values>), ...);
    statement.step();
    statement.reset();
    return sqlite3_last_insert_rowid(sqlite3_db_handle(statement.get()));
}

}  // namespace

RecordStore::RecordStore(const std::string &path)
    : db_(openForWriting(path)),
      begin_(db_, "BEGIN"),
      commit_(db_, "COMMIT"),
      rollback_(db_, "ROLLBACK"),
      insertTransfer_(db_,
                      "INSERT INTO transfer_records (received_at, protocol_id, protocol, ip, user,"
                      " event, size, path, is_dir, acl, raw, error, sender_pid, sender_uid,"
                      " sender_gid) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      insertSyslog_(db_,
                    "INSERT INTO syslog_messages (received_at, form, facility, severity,"
                    " timestamp, hostname, app_name, procid, msgid, structured_data, message,"
                    " raw, error, sender_pid, sender_uid, sender_gid)"
                    " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      insertDiagnostic_(db_,
                        "INSERT INTO diagnostics (received_at, facility, severity, timestamp,"
                        " app_name, procid, message, raw, error, sender_pid, sender_uid,"
                        " sender_gid) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)") {}

void RecordStore::begin() {
    begin_.step();
    begin_.reset();
}

void RecordStore::commit() {
    commit_.step();
    commit_.reset();
}

void RecordStore::rollback() {
    if (sqlite3_get_autocommit(db_.get()))
        return;
    sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
}

int64_t RecordStore::addTransfer(const Received &item, const TransferFields &fields,
                                 const std::string &error) {
    return insert(insertTransfer_, item.receivedAt, fields.protocolId, fields.protocol, fields.ip,
                  fields.user, fields.event, fields.size, fields.path, fields.isDir, fields.acl,
                  Blob{item.bytes}, TextOrNull{error}, SenderColumns{item.sender});
}

int64_t RecordStore::addSyslog(const Received &item, const SyslogFields &fields,
                               const std::string &error) {
    return insert(insertSyslog_, item.receivedAt, fields.form, fields.facility, fields.severity,
                  fields.timestamp, fields.hostname, fields.appName, fields.procId, fields.msgId,
                  TextOrNull{structuredDataJson(fields)}, fields.message, Blob{item.bytes},
                  TextOrNull{error}, SenderColumns{item.sender});
}

int64_t RecordStore::addDiagnostic(const Received &item, const SyslogFields &fields,
                                   const std::string &error) {
    return insert(insertDiagnostic_, item.receivedAt, fields.facility, fields.severity,
                  fields.timestamp, fields.appName, fields.procId, fields.message, Blob{item.bytes},
                  TextOrNull{error}, SenderColumns{item.sender});
}

std::string structuredDataJson(const SyslogFields &fields) {
    if (fields.structuredData.empty())
        return {};
    nlohmann::ordered_json sd = nlohmann::ordered_json::object();
    for (const auto &element : fields.structuredData) {
        auto &params = sd[element.id];
        params = nlohmann::ordered_json::object();
        for (const auto &[name, value] : element.params)
            params[name] = value;
    }
    // Bytes that are not UTF-8 come out as U+FFFD rather than failing the row.
    return sd.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kovalogd
