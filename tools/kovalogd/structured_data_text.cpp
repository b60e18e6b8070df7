#include "structured_data_text.h"

#include "control_escapes.h"

namespace kovalogd {

namespace {

// terminalText writes no '"' or ']' of its own, so a backslash before each
// one left reads back.
std::string paramValueText(const std::string &value) {
    std::string out;
    for (const char c : terminalText(value)) {
        if (c == '"' || c == ']')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string structuredDataText(const std::vector<SdElement> &elements) {
    std::string text;
    for (const SdElement &element : elements) {
        if (!text.empty())
            text += ' ';
        text += "[" + paramValueText(element.id);
        for (const auto &[name, value] : element.params)
            text += " " + paramValueText(name) + "=\"" + paramValueText(value) + "\"";
        text += "]";
    }
    return text;
}

}  // namespace kovalogd
