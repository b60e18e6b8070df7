// Rows on standard output as a table for people, CSV or JSON for programs.
#ifndef KOVALOG_CLI_ROW_WRITER_H
#define KOVALOG_CLI_ROW_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

#include "record_query.h"

namespace kovalog_cli {

enum class Format { Table, Csv, Json };

class RowWriter {
public:
    // following: rows come in batches as they are stored (tail). The table
    // keeps the column widths of its first batch; JSON becomes one object
    // per line.
    RowWriter(Format format, std::vector<std::string> columns, bool following);

    void write(const std::vector<Row> &rows);
    // After the last batch: closes the JSON array, counts the table's rows.
    void finish();

private:
    void writeTable(const std::vector<Row> &rows);
    void writeCsv(const std::vector<Row> &rows);
    void writeJson(const std::vector<Row> &rows);

    Format format_;
    std::vector<std::string> columns_;
    bool following_;
    bool started_ = false;
    std::size_t count_ = 0;
    std::vector<std::size_t> widths_;
};

}  // namespace kovalog_cli

#endif
