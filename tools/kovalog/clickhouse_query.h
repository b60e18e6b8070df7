// The rows `kovalog query --clickhouse` and `kovalog tail --clickhouse` show:
// the fleet's events in ClickHouse (conf/clickhouse/schema.sql), each event
// once (FINAL), filtered as against kovalogd's database, plus --host.
#ifndef KOVALOG_CLI_CLICKHOUSE_QUERY_H
#define KOVALOG_CLI_CLICKHOUSE_QUERY_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clickhouse_client.h"
#include "record_query.h"

namespace kovalog_cli {

class ClickHouseQuery {
public:
    // url: a server of the store (its HTTP interface); host: the file
    // server, or empty for all. Throws std::invalid_argument for a filter
    // that does not apply here.
    ClickHouseQuery(kovaship::ClickHouseClient &client, Detail detail, const Filters &filters,
                    const std::string &host);

    const std::vector<std::string> &columns() const { return names_; }
    // Every matching row, oldest first (by the collector's receive time).
    std::vector<Row> fetchAll();
    // The newest count rows, oldest first; where fetchNew starts.
    std::vector<Row> fetchLast(int64_t count);
    // The rows not shown yet. A row stored late (sent again after a shard
    // or the collector failed) still comes, as long as it was received at
    // most kLateWindow before the newest row shown.
    std::vector<Row> fetchNew();

    static constexpr int64_t kLateWindowMicros = 120 * 1000000LL;

private:
    struct Fetched {
        std::vector<Row> rows;
        std::vector<std::pair<int64_t, std::string>> keys;  // receive time, host + id
    };
    Fetched run(const std::string &extraTest, const std::string &order, int64_t limit);
    void remember(const Fetched &fetched);

    kovaship::ClickHouseClient &client_;
    Detail detail_;
    std::vector<std::string> names_;
    std::string where_;
    int64_t newest_ = -1;
    std::set<std::pair<int64_t, std::string>> shown_;
};

}  // namespace kovalog_cli

#endif
