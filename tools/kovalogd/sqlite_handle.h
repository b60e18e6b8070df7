// Owners for SQLite's handles, and its errors as exceptions: both tools are
// ordinary programs that stop with a message on a database failure.
#ifndef KOVALOGD_SQLITE_HANDLE_H
#define KOVALOGD_SQLITE_HANDLE_H

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kovalogd {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Database {
public:
    Database(const std::string &path, int flags);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    Database(Database &&other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

    void exec(const char *sql);
    sqlite3 *get() const { return db_; }
    [[noreturn]] void fail(std::string_view what) const;

private:
    sqlite3 *db_ = nullptr;
};

class Statement {
public:
    Statement(Database &db, std::string_view sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bindNull(int index);
    void bind(int index, int64_t value);
    void bind(int index, double value);
    void bind(int index, std::string_view text);
    void bindBlob(int index, std::string_view bytes);
    // True while a row is there to read.
    bool step();
    void reset();
    sqlite3_stmt *get() const { return stmt_; }

private:
    Database &db_;
    sqlite3_stmt *stmt_ = nullptr;
};

}  // namespace kovalogd

#endif
