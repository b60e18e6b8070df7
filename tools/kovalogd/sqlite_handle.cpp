/*
 * Wraps a SQLite connection and its prepared statements, and turns failures to open, execute,
 * prepare or step into SqliteError with SQLite's own text. A Statement refers to its Database for
 * that text, so the Database must outlive it and not be moved from meanwhile. A statement is used
 * in rounds: bind, step, then reset before the next binding.
 */
#include "sqlite_handle.h"

namespace kovalogd {

Database::Database(const std::string &path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Copied before the close, because the text belongs to the handle. The close has to happen
        // here, since a constructor that throws never gets its destructor run.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("cannot open database " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SqliteError("database: " + text);
    }
}

void Database::fail(std::string_view what) const {
    throw SqliteError("database: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement::Statement(Database &db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
        db.fail("cannot prepare a statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text, so the caller's view may end before step().
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.fail("step");
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the old values; cleared, a parameter not bound in the next round is
    // NULL.
    sqlite3_clear_bindings(stmt_);
}

}  // namespace kovalogd
