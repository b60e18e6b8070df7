/*
 * Prints batches of cells to standard output as an aligned table, CSV or JSON. write may be called
 * many times and hands each batch to the writer of the chosen format; finish comes once, after the
 * last. started_ links the calls: it records that the header, or the opening bracket of the JSON
 * array, is already out. Cells are matched to columns by position, so each row must have its cells
 * in the order of the names given to the constructor.
 */
#include "row_writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "control_escapes.h"
#include "utf8_text.h"

namespace kovalog_cli {

namespace {

// Wider cells are cut in the table; csv and json always have all of it.
constexpr std::size_t kMaxCellWidth = 60;
constexpr const char kColumnGap[] = "  ";

bool isNumeric(const Cell &cell) {
    return std::holds_alternative<int64_t>(cell) || std::holds_alternative<double>(cell);
}

// The text of a cell before any escaping or quoting, which the callers add for their format. NULL
// gives an empty text.
std::string plainText(const Cell &cell) {
    if (const auto *i = std::get_if<int64_t>(&cell))
        return std::to_string(*i);
    if (const auto *d = std::get_if<double>(&cell))
        return fmt::format("{}", *d);
    if (const auto *s = std::get_if<std::string>(&cell))
        return *s;
    if (const auto *shown = std::get_if<Shown>(&cell))
        return shown->text;
    return {};
}

// Terminal columns, taken as one per UTF-8 character.
std::size_t displayWidth(const std::string &text) {
    // Counts the bytes that do not look like 10xxxxxx, the continuation bytes of UTF-8: "é" is two
    // bytes but counts as 1.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Makes a cell fit for a terminal. Shown text is already escaped, and a second pass would double
// its backslashes.
std::string tableText(const Cell &cell) {
    const std::string out = std::holds_alternative<Shown>(cell)
                                ? std::get<Shown>(cell).text
                                : kovalogd::terminalText(plainText(cell));
    if (displayWidth(out) <= kMaxCellWidth)
        return out;
    std::size_t characters = 0, cut = 0;
    for (; cut < out.size(); ++cut) {
        // Stops at the first byte of the 60th character, so 59 whole characters stay and the
        // ellipsis makes 60. Cutting at a plain byte count could split a character.
        if ((static_cast<unsigned char>(out[cut]) & 0xC0) != 0x80 && ++characters == kMaxCellWidth)
            break;
    }
    return out.substr(0, cut) + "\u2026";
}

std::string padded(const std::string &text, std::size_t width, bool right) {
    const std::size_t shown = displayWidth(text);
    // The comparison keeps the unsigned subtraction from wrapping round when the text is wider
    // than the column, as can happen in a batch after the first; such a text is printed whole and
    // pushes its line out.
    const std::string fill(width > shown ? width - shown : 0, ' ');
    return right ? fill + text : text + fill;
}

// A text cell that a spreadsheet would take for a formula (or that starts
// with the guard itself) gets a leading "'": drop one from a cell that
// starts with it to read the text back.
std::string csvText(const Cell &cell) {
    std::string text = plainText(cell);
    // Only text cells are guarded: the integer -5 stays -5, while the text "=1+2" becomes "'=1+2".
    if (std::holds_alternative<std::string>(cell) && !text.empty() &&
        std::string_view("=+-@\t\r'").find(text.front()) != std::string_view::npos)
        text.insert(text.begin(), '\'');
    return text;
}

// Quotes a field only if it holds a comma, a quote or a line end, and doubles the quotes inside:
// a"b becomes "a""b". It runs after csvText, so the guard ends up within the quotes.
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

bool allDigits(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Chooses the JSON type by cell and, for two columns, by name. NULL becomes null.
nlohmann::ordered_json jsonValue(const std::string &column, const Cell &cell) {
    if (const auto *i = std::get_if<int64_t>(&cell))
        return *i;
    if (const auto *d = std::get_if<double>(&cell))
        return *d;
    if (const auto *s = std::get_if<std::string>(&cell)) {
        if (column == "structured_data") {
            // The false makes a parse error come back as a discarded value instead of an
            // exception; the text is then written as a plain string.
            auto parsed = nlohmann::ordered_json::parse(*s, nullptr, false);
            if (!parsed.is_discarded())
                return parsed;
        }
        // Sizes past 2^63-1 are stored as text; they are still numbers.
        if (column == "size" && allDigits(*s) && s->size() <= 20) {
            // 2^64-1 has 20 digits, but so do larger numbers: those throw out_of_range here and
            // stay text.
            try {
                return std::stoull(*s);
            } catch (const std::out_of_range &) {
            }
        }
        return *s;
    }
    return nullptr;
}

// Takes three bytes at a time as a 24-bit group and writes it as four 6-bit digits. Missing bytes
// count as zero, and n bytes give n + 1 digits before the "=" fill: the single byte "A" gives
// "QQ==".
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return out;
}

// An indent of -1 puts everything on one line. Without the replace handler dump throws on text
// that is not UTF-8.
std::string dumped(const nlohmann::ordered_json &value, int indent) {
    // A text that is not UTF-8 has its bytes in its _base64 field beside.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

RowWriter::RowWriter(Format format, std::vector<std::string> columns, bool following)
    : format_(format), columns_(std::move(columns)), following_(following) {}

void RowWriter::write(const std::vector<Row> &rows) {
    switch (format_) {
    case Format::Table:
        writeTable(rows);
        break;
    case Format::Csv:
        writeCsv(rows);
        break;
    case Format::Json:
        writeJson(rows);
        break;
    }
    count_ += rows.size();
    // Flushed after each batch so that someone following through a pipe sees the rows as they
    // come.
    std::fflush(stdout);
}

void RowWriter::writeTable(const std::vector<Row> &rows) {
    // The whole batch is turned into text before anything is printed, because the widths depend on
    // all its rows.
    std::vector<std::vector<std::string>> texts;
    texts.reserve(rows.size());
    for (const Row &row : rows) {
        std::vector<std::string> line;
        for (const Cell &cell : row)
            line.push_back(tableText(cell));
        texts.push_back(std::move(line));
    }
    // Widths are set from the headings and the first batch and then kept, so later batches line up
    // under the header already printed. An empty first batch leaves just the heading widths.
    if (!started_) {
        widths_.clear();
        for (const auto &name : columns_)
            widths_.push_back(displayWidth(name));
        for (const auto &line : texts)
            for (std::size_t i = 0; i < line.size(); ++i)
                widths_[i] = std::max(widths_[i], displayWidth(line[i]));
        std::string header, rule;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const bool last = i + 1 == columns_.size();
            header += last ? columns_[i] : padded(columns_[i], widths_[i], false) + kColumnGap;
            rule += std::string(widths_[i], '-') + (last ? "" : kColumnGap);
        }
        fmt::print("{}\n{}\n", header, rule);
        started_ = true;
    }
    for (std::size_t r = 0; r < texts.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < texts[r].size(); ++i) {
            const bool last = i + 1 == texts[r].size();
            const bool right = isNumeric(rows[r][i]);
            // Numbers are aligned right, even in the last column; a text in the last column needs
            // no fill, as nothing follows it.
            line += last && !right ? texts[r][i] : padded(texts[r][i], widths_[i], right);
            if (!last)
                line += kColumnGap;
        }
        // Trailing blanks of empty last cells help nobody.
        line.erase(line.find_last_not_of(' ') + 1);
        fmt::print("{}\n", line);
    }
}

void RowWriter::writeCsv(const std::vector<Row> &rows) {
    // Before the rows, so even an empty first batch prints the header.
    if (!started_) {
        std::string header;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            header += (i ? "," : "") + csvField(columns_[i]);
        fmt::print("{}\n", header);
        started_ = true;
    }
    for (const Row &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += (i ? "," : "") + csvField(csvText(row[i]));
        fmt::print("{}\n", line);
    }
}

void RowWriter::writeJson(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        // The ordered object keeps the keys in column order; the plain json type would sort them
        // by name.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            object[columns_[i]] = jsonValue(columns_[i], row[i]);
            // JSON holds only UTF-8: a text that is not has U+FFFD for each
            // byte that is not, and all its bytes in NAME_base64 beside.
            const auto *text = std::get_if<std::string>(&row[i]);
            if (text != nullptr && !kovalogd::isUtf8(*text))
                object[columns_[i] + "_base64"] = base64(*text);
        }
        // When following, each object is a line of its own and complete at once, so there is no
        // array to open or close and started_ stays false.
        if (following_) {
            fmt::print("{}\n", dumped(object, -1));
        } else {
            const std::string text = dumped(object, 2);
            // Indented one level more, inside the array.
            std::string indented = "  ";
            // dump writes a line end inside a string as \n, so each real one here is layout and
            // indenting after it changes no value.
            for (const char c : text) {
                indented += c;
                if (c == '\n')
                    indented += "  ";
            }
            // The separator goes before an object, not after it, since a batch cannot know whether
            // another follows.
            fmt::print("{}{}", started_ ? ",\n" : "[\n", indented);
            started_ = true;
        }
    }
}

void RowWriter::finish() {
    // Without any row the bracket was not opened, so the empty array is printed whole.
    if (format_ == Format::Json && !following_)
        fmt::print("{}\n", started_ ? "\n]" : "[]");
    if (format_ == Format::Table) {
        // An empty batch prints the header and rule when no write came before, and adds nothing to
        // count_.
        if (!started_)
            write({});
        fmt::print("({} {})\n", count_, count_ == 1 ? "row" : "rows");
    }
    std::fflush(stdout);
}

}  // namespace kovalog_cli
