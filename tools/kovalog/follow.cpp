#include "follow.h"

#include <chrono>
#include <thread>

namespace kovalog_cli {

namespace {

// Often enough to look live, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kPollInterval{250};

}  // namespace

void follow(RecordQuery &query, RowWriter &writer, int64_t initialRows) {
    int64_t lastId = 0;
    std::vector<Row> rows = query.fetch(lastId, initialRows);
    for (;;) {
        if (!rows.empty()) {
            writer.write(rows);
            lastId = RecordQuery::idOf(rows.back());
        }
        std::this_thread::sleep_for(kPollInterval);
        rows = query.fetch(lastId);
    }
}

}  // namespace kovalog_cli
