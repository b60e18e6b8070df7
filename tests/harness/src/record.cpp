/*
 * Builds tab-separated record lines and renders raw bytes as readable text.
 */
#include "harness/record.h"

#include <cstdio>

namespace harness {

std::string tabs(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    // An empty field keeps its place: a, an empty field and b give a, two tabs, b.
    for (std::string_view f : fields) {
        if (!first)
            out += '\t';
        out += f;
        first = false;
    }
    return out;
}

std::string record(int protocol, std::string_view ip, std::string_view user, std::string_view event,
                   uint64_t size, std::string_view path, int isDir) {
    std::string head = "<" + std::to_string(protocol) + ">" + std::string(ip);
    std::string sizeText = std::to_string(size), dirText = std::to_string(isDir);
    return tabs({head, user, event, sizeText, path, dirText});
}

std::string visible(std::string_view bytes) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up stay positive for the range test and the hex format.
    for (unsigned char c : bytes) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            // Holds a backslash, x, two digits and the terminator.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace harness
