/*
 * Turns the command's filters into one SQL condition, sends SELECTs through the client and makes
 * typed cells of the tab-separated answers. The constructor settles the column names and the
 * condition once; run adds order, limit and an optional further test, then splits, unescapes and
 * converts what comes back. The fetch methods are thin callers of run. fetchLast and fetchNew
 * share the set of remembered keys and the newest receive time, so a follower calls fetchLast
 * first, then fetchNew repeatedly.
 */
#include "clickhouse_query.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "clickhouse_text.h"
#include "time_bounds.h"

namespace kovalog_cli {

namespace {

constexpr const char kTable[] = "kovalog.events";

// Decides how cellOf turns a field into a cell: Text is kept, Number becomes an integer, the two
// times are formatted from microseconds since the epoch, and Type becomes "folder" or "file".
enum class Kind { Text, Number, LocalTime, UtcTime, Type };

// name is the heading and expression goes verbatim into the SELECT, so it must be SQL from this
// source, not user input. The key columns have empty names because they are not shown.
struct ColumnSql {
    const char *name;
    const char *expression;
    Kind kind;
};

// The first two are always fetched: the receive time and the row's key.
const std::vector<ColumnSql> kKeyColumns = {
    {"", "received_usec", Kind::Number},
    {"", "concat(host, ' ', event_id)", Kind::Text},
};

// The order here is the order of the headings, the SELECT and the cells; run matches them by
// position only.
const std::vector<ColumnSql> kTableColumns = {
    {"received", "received_usec", Kind::LocalTime},
    {"host", "host", Kind::Text},
    {"service", "service", Kind::Text},
    {"ip", "ip", Kind::Text},
    {"user", "user", Kind::Text},
    {"event", "event", Kind::Text},
    {"size", "size_text", Kind::Text},
    {"path", "path", Kind::Text},
    {"type", "is_dir", Kind::Type},
};

// A heading may differ from the store's own column: error is read from problem, received_at from
// received_usec.
const std::vector<ColumnSql> kFullColumns = {
    {"event_id", "event_id", Kind::Text},
    {"received_at", "received_usec", Kind::UtcTime},
    {"event_time", "event_time_text", Kind::Text},
    {"host", "host", Kind::Text},
    {"service", "service", Kind::Text},
    {"procid", "procid", Kind::Text},
    {"ip", "ip", Kind::Text},
    {"user", "user", Kind::Text},
    {"event", "event", Kind::Text},
    {"size_text", "size_text", Kind::Text},
    {"size_bytes", "size_bytes", Kind::Number},
    {"path", "path", Kind::Text},
    {"is_dir", "is_dir", Kind::Number},
    {"acl", "acl", Kind::Text},
    {"error", "problem", Kind::Text},
    {"raw", "raw", Kind::Text},
};

// The constructor and run both choose their columns here, which keeps headings and cells equal in
// number and order.
const std::vector<ColumnSql> &shownColumns(Detail detail) {
    return detail == Detail::Table ? kTableColumns : kFullColumns;
}

// One field of ClickHouse's TabSeparated output; nothing for \N (NULL).
std::optional<std::string> unescapedField(std::string_view field) {
    // Tested before unescaping: a text that really is backslash and N arrives with its backslash
    // doubled, so it does not match and is decoded to the text below.
    if (field == "\\N")
        return std::nullopt;
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has nothing to escape and is kept; the same test keeps
        // the ++i below within the field.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        switch (c) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'a':
            out += '\a';
            break;
        case 'v':
            out += '\v';
            break;
        // Covers the escaped backslash and quote, which stand for themselves once the leading
        // backslash is dropped.
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Cuts to milliseconds, without rounding: 1700000000123456 in UTC gives 2023-11-14T22:13:20.123Z.
// Local time has a space in place of the T and no Z.
std::string timeText(int64_t micros, bool local) {
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    tm parts{};
    if (local)
        localtime_r(&seconds, &parts);
    else
        gmtime_r(&seconds, &parts);
    char text[64];
    const std::size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    // Starts at strftime's terminating NUL, so the milliseconds continue the same string.
    std::snprintf(text + length, sizeof text - length, local ? ".%03d" : ".%03dZ",
                  static_cast<int>(micros % 1000000 / 1000));
    // Index 10 is the space right after the ten characters of the date.
    if (!local)
        text[10] = 'T';
    return text;
}

Cell cellOf(const std::optional<std::string> &field, Kind kind) {
    if (!field)
        return std::monostate{};
    int64_t number = 0;
    const bool numeric =
        std::from_chars(field->data(), field->data() + field->size(), number).ptr ==
        field->data() + field->size();
    switch (kind) {
    case Kind::Text:
        return *field;
    case Kind::Number:
        // A byte count above 2^63 stays text rather than wrap.
        return numeric ? Cell(number) : Cell(*field);
    case Kind::LocalTime:
    case Kind::UtcTime:
        return numeric ? Cell(timeText(number, kind == Kind::LocalTime)) : Cell(*field);
    case Kind::Type:
        break;
    }
    // Only Type gets here, as the other kinds have returned above.
    return std::string(*field == "1" ? "folder" : "file");
}

// unixTimeOf counts in seconds, the store in microseconds: 1.5 becomes 1500000.
int64_t microsOf(kovalogd::Database &dates, const std::string &text) {
    return static_cast<int64_t>(unixTimeOf(dates, text) * 1e6);
}

}  // namespace

// Keeps a reference to client, which must outlive this object. Time bounds are worked out here
// once, so a relative one such as "-10 minutes" stays fixed while a tail polls.
ClickHouseQuery::ClickHouseQuery(kovaship::ClickHouseClient &client, Detail detail,
                                 const Filters &filters, const std::string &host)
    : client_(client), detail_(detail) {
    // Refused rather than ignored: without the test the answer would hold other senders' rows too.
    if (!filters.uid.empty() || !filters.pid.empty())
        throw std::invalid_argument(
            "--uid and --pid are kovalogd's sender facts; the fleet's store has none");
    for (const auto &column : shownColumns(detail))
        names_.emplace_back(column.name);

    // Each entry is a complete condition. Values given by the user pass through clickhouseLiteral,
    // because they become part of the SQL text.
    std::vector<std::string> tests;
    if (!filters.service.empty()) {
        std::string names;
        // One service filter can stand for several protocol names, hence IN with a list such as
        // 'A', 'B'.
        for (const auto &p : protocolsFor(filters.service))
            names += (names.empty() ? "" : ", ") + kovaship::clickhouseLiteral(std::string(p.name));
        tests.push_back("service IN (" + names + ")");
    }
    if (!host.empty())
        tests.push_back("host = " + kovaship::clickhouseLiteral(host));
    if (!filters.user.empty())
        tests.push_back("user = " + kovaship::clickhouseLiteral(filters.user));
    if (!filters.event.empty())
        tests.push_back("event = " + kovaship::clickhouseLiteral(filters.event));
    // match() takes a regular expression, so the glob is translated first and the result then
    // quoted; the other way round the quotes would become part of the pattern.
    if (!filters.pathGlob.empty())
        tests.push_back("match(path, " +
                        kovaship::clickhouseLiteral(kovaship::globRegex(filters.pathGlob)) + ")");
    if (!filters.since.empty() || !filters.until.empty()) {
        // The same time texts as against kovalogd's database, read alike.
        kovalogd::Database dates(":memory:", SQLITE_OPEN_READWRITE);
        if (!filters.since.empty())
            tests.push_back("received_usec >= " + std::to_string(microsOf(dates, filters.since)));
        if (!filters.until.empty())
            tests.push_back("received_usec <= " + std::to_string(microsOf(dates, filters.until)));
    }
    // Two tests give " WHERE a AND b"; none leaves where_ empty, which run checks to choose
    // between WHERE and AND for its own test.
    for (const auto &test : tests)
        where_ += (where_.empty() ? " WHERE " : " AND ") + test;
}

// extraTest may be empty, order is ASC or DESC, and a negative limit means no limit. Throws
// std::runtime_error when the query fails or the rows do not have the expected number of fields.
ClickHouseQuery::Fetched ClickHouseQuery::run(const std::string &extraTest,
                                              const std::string &order, int64_t limit) {
    std::string select = "SELECT ";
    bool first = true;
    // The key columns go first, so fields 0 and 1 are always the key and the shown columns start
    // at field 2.
    for (const auto *columns : {&kKeyColumns, &shownColumns(detail_)})
        for (const auto &column : *columns) {
            select += (first ? "" : ", ") + std::string(column.expression);
            first = false;
        }
    select += std::string(" FROM ") + kTable + " FINAL" + where_;
    if (!extraTest.empty())
        select += (where_.empty() ? " WHERE " : " AND ") + extraTest;
    // host and event_id settle the order of rows received in the same microsecond. All three take
    // the same direction, so reversing a DESC answer gives the ASC order.
    select += " ORDER BY received_usec " + order + ", host " + order + ", event_id " + order;
    if (limit >= 0)
        select += " LIMIT " + std::to_string(limit);
    select += " FORMAT TabSeparated";

    const kovaship::Answer answer = client_.post(select, {});
    if (!answer.ok)
        throw std::runtime_error("ClickHouse: " + answer.error);

    Fetched fetched;
    const auto &columns = shownColumns(detail_);
    // The views below point into answer.body, so answer has to stay alive until the loop ends.
    std::string_view body = answer.body;
    while (!body.empty()) {
        // Line breaks and tabs inside values arrive escaped, so raw ones are true separators.
        // Splitting must therefore come before unescaping.
        const std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        std::vector<std::optional<std::string>> fields;
        for (;;) {
            const std::size_t tab = line.find('\t');
            fields.push_back(unescapedField(line.substr(0, tab)));
            if (tab == std::string_view::npos)
                break;
            line = line.substr(tab + 1);
        }
        // Guards the indexing below: a table read expects 2 + 9 = 11 fields, a full one 2 + 16 =
        // 18.
        if (fields.size() != kKeyColumns.size() + columns.size())
            throw std::runtime_error("ClickHouse answered rows of another shape: is " +
                                     std::string(kTable) + " the fleet's table?");
        int64_t received = 0;
        std::from_chars(fields[0]->data(), fields[0]->data() + fields[0]->size(), received);
        // Exactly one key is added for each row, so keys[i] belongs to rows[i]; fetchNew relies on
        // that.
        fetched.keys.emplace_back(received, *fields[1]);
        Row row;
        for (std::size_t i = 0; i < columns.size(); ++i)
            row.push_back(cellOf(fields[kKeyColumns.size() + i], columns[i].kind));
        fetched.rows.push_back(std::move(row));
    }
    return fetched;
}

// The set is sorted by receive time, so the oldest keys are dropped from the front. With newest_
// at 500 s, keys before 380 s go and one at exactly 380 s stays, because fetchNew asks for that
// moment again.
void ClickHouseQuery::remember(const Fetched &fetched) {
    for (const auto &key : fetched.keys) {
        shown_.insert(key);
        // A late row can be older than those already shown, and newest_ must not move back for it.
        newest_ = std::max(newest_, key.first);
    }
    // Only the window is compared with what comes later.
    while (!shown_.empty() && shown_.begin()->first < newest_ - kLateWindowMicros)
        shown_.erase(shown_.begin());
}

// Neither reads nor changes the remembered keys.
std::vector<Row> ClickHouseQuery::fetchAll() { return run({}, "ASC", -1).rows; }

std::vector<Row> ClickHouseQuery::fetchLast(int64_t count) {
    // At least the newest row, so that -n 0 starts after it.
    Fetched fetched = run({}, "DESC", std::max<int64_t>(count, 1));
    // Comes before the cut: with a count of 0 the one row fetched still sets newest_, though it is
    // not returned.
    remember(fetched);
    if (count < static_cast<int64_t>(fetched.rows.size()))
        fetched.rows.resize(static_cast<std::size_t>(count));
    // DESC was needed for LIMIT to keep the newest rows; callers expect the oldest first. The keys
    // are not reversed, so they no longer match the rows from here on.
    std::reverse(fetched.rows.begin(), fetched.rows.end());
    // Without the move the rows would be copied, since a member of a local is not moved
    // implicitly.
    return std::move(fetched.rows);
}

// Asks for the whole late window again and leaves out the rows whose keys are remembered. While
// nothing has been seen newest_ is -1, and the bound becomes 0.
std::vector<Row> ClickHouseQuery::fetchNew() {
    const Fetched fetched =
        run("received_usec >= " + std::to_string(std::max<int64_t>(newest_ - kLateWindowMicros, 0)),
            "ASC", -1);
    Fetched unseen;
    for (std::size_t i = 0; i < fetched.rows.size(); ++i)
        if (shown_.count(fetched.keys[i]) == 0) {
            unseen.rows.push_back(fetched.rows[i]);
            unseen.keys.push_back(fetched.keys[i]);
        }
    // The other rows need no second insertion: their keys are in shown_ already.
    remember(unseen);
    return std::move(unseen.rows);
}

}  // namespace kovalog_cli
