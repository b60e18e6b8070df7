#include "transfer_record_parser.h"

#include <charconv>
#include <vector>

#include "protocol_table.h"

namespace kovalogd {

namespace {

constexpr std::size_t kShownValue = 40;
constexpr std::size_t kPlainColumns = 6;
constexpr std::size_t kPermChangeColumns = 7;

std::string quoted(std::string_view value) {
    // Only the first 40 bytes of a longer value go into the error text.
    if (value.size() > kShownValue)
        return "\"" + std::string(value.substr(0, kShownValue)) + "...\"";
    return "\"" + std::string(value) + "\"";
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const char *end = text.data() + text.size();
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so a ptr short of end refuses "12x";
    // ec catches a value too large for Number.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Padded Base64 (an empty text is an empty ACL).
bool isPaddedBase64(std::string_view text) {
    // A one-digit isDir such as "0" fails here, since its length is 1.
    if (text.size() % 4 != 0)
        return false;
    // At most two '=' are set aside: "QQ==" passes, while in "Q===" one '=' is left over and
    // refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!isBase64Char(text[i]))
            return false;
    return true;
}

std::vector<std::string_view> splitTabs(std::string_view text) {
    std::vector<std::string_view> columns;
    for (;;) {
        const std::size_t tab = text.find('\t');
        // Three tabs give four columns, and an empty text gives one empty column, so the result is
        // never empty.
        columns.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos)
            return columns;
        text.remove_prefix(tab + 1);
    }
}

void addError(TransferFields &fields, const std::string &reason) {
    if (!fields.error.empty())
        fields.error += "; ";
    fields.error += reason;
}

}  // namespace

TransferFields parseTransferRecord(std::string_view raw) {
    TransferFields fields;
    if (raw.empty()) {
        fields.error = "empty datagram";
        return fields;
    }
    if (raw.find('\0') != std::string_view::npos)
        addError(fields, "holds a NUL byte");

    std::string_view rest = raw;
    const std::size_t close = rest.find('>');
    if (rest.front() != '<' || close == std::string_view::npos || close > 11) {
        addError(fields, "does not start with \"<protocol id>\"");
        return fields;
    }
    const auto id = number<int64_t>(rest.substr(1, close - 1));
    if (!id) {
        addError(fields, "protocol id " + quoted(rest.substr(1, close - 1)) + " is not a number");
        return fields;
    }
    fields.protocolId = *id;
    fields.protocol = protocolName(*id);
    if (!fields.protocol)
        addError(fields, "protocol id " + std::to_string(*id) + " is not 1 to 7");
    rest.remove_prefix(close + 1);

    const std::vector<std::string_view> columns = splitTabs(rest);
    const std::size_t n = columns.size();
    const bool smb = *id == kSmbProtocolId;
    // A record its sender cut lost columns at its end only.
    const bool cut = raw.size() == kPlainRecordCut || (smb && raw.size() == kPermChangeRecordCut);
    // The text columns go out byte for byte, so a tab inside one adds a
    // column: only a record of its type's count can be read column by
    // column. An SMB record ending in padded Base64 (isDir, 0 or 1 from the
    // services, is not) or cut at its length is a permission change.
    const bool permChange = smb && n >= kPermChangeColumns &&
                            (isPaddedBase64(columns[n - 1]) || raw.size() == kPermChangeRecordCut);
    const std::size_t expected = permChange ? kPermChangeColumns : kPlainColumns;
    if (cut) {
        // The columns the cut took are unknown, so a tab inside a text
        // column may stand in for one of them: no count proves the columns.
        addError(fields, "ambiguous: cut at " + std::to_string(raw.size()) +
                             " bytes by its sender, its columns cannot be told apart");
    } else if (n != expected) {
        addError(fields, "ambiguous: " + std::to_string(n) + " columns, " +
                             std::to_string(expected) + " expected");
    } else if (!number<uint64_t>(columns[3])) {
        addError(fields, "ambiguous: size " + quoted(columns[3]) + " is not a decimal");
    } else if (!number<int>(columns[5])) {
        addError(fields, "ambiguous: isDir " + quoted(columns[5]) + " is not a number");
    } else {
        fields.ip = columns[0];
        fields.user = columns[1];
        fields.event = columns[2];
        fields.size = number<uint64_t>(columns[3]);
        fields.path = std::string(columns[4]);
        fields.isDir = number<int>(columns[5]);
        if (n > kPlainColumns)
            fields.acl = columns[6];
    }
    if (!cut && raw.size() > (permChange ? kPermChangeRecordCut : kPlainRecordCut))
        addError(fields, "longer than a sender writes (" + std::to_string(raw.size()) + " bytes)");
    return fields;
}

}  // namespace kovalogd
