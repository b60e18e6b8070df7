// One event as the collector's rsyslog hands it to the shipper (a JSON
// object a line, from the template in conf/rsyslog) turned into one row of
// the store (conf/clickhouse/schema.sql), as a JSONEachRow line.
#ifndef KOVASHIP_EVENT_ROW_H
#define KOVASHIP_EVENT_ROW_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovaship {

// The row's line, without its newline. A line that is no such object still
// gives a row: the line kept whole as the raw message, and the reason.
std::string eventRow(std::string_view line);

// Microseconds since the Unix epoch of an RFC 3339 time stamp
// ("2027-01-02T21:40:44.123456+01:00", "...Z"); nothing for another text.
std::optional<int64_t> rfc3339Microseconds(std::string_view text);

// text with each byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD; replaced says whether there was one.
std::string validUtf8(std::string_view text, bool &replaced);

// The byte count a size text states exactly: "N Bytes" (a negative N is a
// size of 2^63 or more shown signed: N + 2^64). Nothing for the rounded
// "1.50 KB" forms, "NA" (a folder) and anything else.
std::optional<uint64_t> exactBytes(std::string_view sizeText);

// The id of an event that came without the file server's: FNV-1a 64 of its
// raw message, in hex, after "raw-".
std::string fallbackEventId(std::string_view raw);

}  // namespace kovaship

#endif
