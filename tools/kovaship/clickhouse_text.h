// Values written into ClickHouse statements: 18.16's HTTP interface takes no
// parameters apart from the statement.
#ifndef KOVASHIP_CLICKHOUSE_TEXT_H
#define KOVASHIP_CLICKHOUSE_TEXT_H

#include <string>

namespace kovaship {

// ClickHouse's string literal for text, quoted, a backslash and a quote
// escaped. Throws std::invalid_argument for a NUL byte.
std::string clickhouseLiteral(const std::string &text);

// A GLOB pattern as SQLite reads it (* ? [...] [^...] [!...], case-sensitive)
// as an anchored RE2 expression for match().
std::string globRegex(const std::string &glob);

}  // namespace kovaship

#endif
