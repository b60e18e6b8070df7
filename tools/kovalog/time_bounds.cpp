/*
 * Turns a time given on the command line into Unix seconds. Plain numbers are converted directly;
 * other forms go through SQLite's julianday(), whose day count is then shifted to the Unix epoch
 * and scaled, so 2440588.5 gives 86400.
 */
#include "time_bounds.h"

#include <stdexcept>

namespace kovalog_cli {

namespace {

constexpr double kUnixEpochJulianDay = 2440587.5;
constexpr double kSecondsPerDay = 86400.0;

bool hasZone(const std::string &text) {
    // A date alone has 10 characters and so no zone.
    if (text.size() <= 10)
        return false;
    if (text.back() == 'Z' || text.back() == 'z')
        return true;
    // An offset such as +01:00 fills the last six characters, with the colon third from the end.
    const std::size_t sign = text.size() - 6;
    return (text[sign] == '+' || text[sign] == '-') && text[text.size() - 3] == ':';
}

bool isNumber(const std::string &text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return true;
}

}  // namespace

double unixTimeOf(kovalogd::Database &db, const std::string &text) {
    // Must come first: SQLite would take a bare number for a Julian day.
    if (isNumber(text))
        return std::stod(text);
    std::string sql;
    if (text == "now")
        sql = "SELECT julianday('now')";
    else if (text.front() == '-' || text.front() == '+')
        sql = "SELECT julianday('now', ?1)";
    else if (hasZone(text))
        sql = "SELECT julianday(?1)";
    else
        sql = "SELECT julianday(?1, 'utc')";
    // The statement for now has no parameter to bind; julianday() gives NULL for a text it cannot
    // read.
    kovalogd::Statement statement(db, sql);
    if (text != "now")
        statement.bind(1, std::string_view(text));
    if (!statement.step() || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
        throw std::invalid_argument("cannot read the time \"" + text +
                                    "\"; try 2026-12-22, \"2026-12-22 16:04\", "
                                    "2026-12-22T16:04:03+01:00, \"-10 minutes\" or now");
    return (sqlite3_column_double(statement.get(), 0) - kUnixEpochJulianDay) * kSecondsPerDay;
}

}  // namespace kovalog_cli
