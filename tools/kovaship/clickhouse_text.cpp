#include "clickhouse_text.h"

#include <stdexcept>
#include <string_view>

namespace kovaship {

std::string clickhouseLiteral(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\0')
            throw std::invalid_argument("a filter cannot hold a NUL byte");
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::string globRegex(const std::string &glob) {
    std::string out = "^";
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*') {
            out += "(?s:.*)";
        } else if (c == '?') {
            out += "(?s:.)";
        } else if (c == '[' && glob.find(']', i + 2) != std::string::npos) {
            // A class as SQLite's GLOB reads it: "]" first is a member, "^"
            // (like "!") negates.
            const std::size_t close = glob.find(']', i + 2);
            std::string members = glob.substr(i + 1, close - i - 1);
            out += '[';
            std::size_t at = 0;
            if (members[0] == '^' || members[0] == '!') {
                out += '^';
                at = 1;
            }
            for (; at < members.size(); ++at) {
                if (members[at] == '\\' || members[at] == '[' || (members[at] == '^' && at == 0) ||
                    members[at] == ']')
                    out += '\\';
                out += members[at];
            }
            out += ']';
            i = close;
        } else {
            if (std::string_view("\\.+()|{}^$[]").find(c) != std::string_view::npos)
                out += '\\';
            out += c;
        }
    }
    return out + "$";
}

}  // namespace kovaship
