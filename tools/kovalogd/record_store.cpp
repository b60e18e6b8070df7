#include "record_store.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "store_schema.h"

namespace kovalogd {

namespace {

// Locked for longer counts as a failing store: nothing is read meanwhile.
constexpr int kBusyTimeoutMs = 1000;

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
    if (found != 0 && found != kSchemaVersion)
        throw SqliteError(path + ": database of layout " + std::to_string(found) +
                          ", this kovalogd writes layout " + std::to_string(kSchemaVersion));
    db.exec("BEGIN");
    db.exec(kSchemaSql);
    db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    db.exec("COMMIT");
    return db;
}

template <typename T>
void bindOptional(Statement &statement, int index, const std::optional<T> &value) {
    if (!value)
        statement.bindNull(index);
    else if constexpr (std::is_integral_v<T>)
        statement.bind(index, static_cast<int64_t>(*value));
    else
        statement.bind(index, std::string_view(*value));
}

void bindError(Statement &statement, int index, const std::string &error) {
    if (error.empty())
        statement.bindNull(index);
    else
        statement.bind(index, std::string_view(error));
}

}  // namespace

RecordStore::RecordStore(const std::string &path)
    : db_(openForWriting(path)),
      begin_(db_, "BEGIN"),
      commit_(db_, "COMMIT"),
      rollback_(db_, "ROLLBACK"),
      insertTransfer_(db_,
                      "INSERT INTO transfer_records (received_at, protocol_id, protocol, ip, user,"
                      " event, size, path, is_dir, acl, raw, error)"
                      " VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"),
      insertSyslog_(db_,
                    "INSERT INTO syslog_messages (received_at, form, facility, severity,"
                    " timestamp, hostname, app_name, procid, msgid, structured_data, message,"
                    " raw, error) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)"),
      insertDiagnostic_(db_,
                        "INSERT INTO diagnostics (received_at, facility, severity, timestamp,"
                        " app_name, procid, message, raw, error) VALUES (?,?,?,?,?,?,?,?,?)") {}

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

int64_t RecordStore::addTransfer(double receivedAt, std::string_view raw,
                                 const TransferFields &fields, const std::string &error) {
    Statement &s = insertTransfer_;
    s.bind(1, receivedAt);
    bindOptional(s, 2, fields.protocolId);
    bindOptional(s, 3, fields.protocol);
    bindOptional(s, 4, fields.ip);
    bindOptional(s, 5, fields.user);
    bindOptional(s, 6, fields.event);
    if (!fields.size)
        s.bindNull(7);
    else if (*fields.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        s.bind(7, std::string_view(std::to_string(*fields.size)));
    else
        s.bind(7, static_cast<int64_t>(*fields.size));
    bindOptional(s, 8, fields.path);
    bindOptional(s, 9, fields.isDir);
    bindOptional(s, 10, fields.acl);
    s.bindBlob(11, raw);
    bindError(s, 12, error);
    s.step();
    s.reset();
    return sqlite3_last_insert_rowid(db_.get());
}

int64_t RecordStore::addSyslog(double receivedAt, std::string_view raw, const SyslogFields &fields,
                               const std::string &error) {
    Statement &s = insertSyslog_;
    s.bind(1, receivedAt);
    bindOptional(s, 2, fields.form);
    bindOptional(s, 3, fields.facility);
    bindOptional(s, 4, fields.severity);
    bindOptional(s, 5, fields.timestamp);
    bindOptional(s, 6, fields.hostname);
    bindOptional(s, 7, fields.appName);
    bindOptional(s, 8, fields.procId);
    bindOptional(s, 9, fields.msgId);
    const std::string sd = structuredDataJson(fields);
    if (sd.empty())
        s.bindNull(10);
    else
        s.bind(10, std::string_view(sd));
    bindOptional(s, 11, fields.message);
    s.bindBlob(12, raw);
    bindError(s, 13, error);
    s.step();
    s.reset();
    return sqlite3_last_insert_rowid(db_.get());
}

int64_t RecordStore::addDiagnostic(double receivedAt, std::string_view raw,
                                   const SyslogFields &fields, const std::string &error) {
    Statement &s = insertDiagnostic_;
    s.bind(1, receivedAt);
    bindOptional(s, 2, fields.facility);
    bindOptional(s, 3, fields.severity);
    bindOptional(s, 4, fields.timestamp);
    bindOptional(s, 5, fields.appName);
    bindOptional(s, 6, fields.procId);
    bindOptional(s, 7, fields.message);
    s.bindBlob(8, raw);
    bindError(s, 9, error);
    s.step();
    s.reset();
    return sqlite3_last_insert_rowid(db_.get());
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
