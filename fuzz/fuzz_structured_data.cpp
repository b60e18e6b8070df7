// The RFC 5424 SD-ELEMENT of one event: well-formed for any path, and the
// RFC's unescaping of fname gives the path back byte for byte. Only fname is
// escaped by design (the tag, ip, user, event and size text go in as they
// are), so those are drawn without '"', '\' and ']'.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "syslog/structured_data.h"
#include "fuzz_input.h"

namespace {

std::string plain(std::string text) {
    for (char &c : text)
        if (c == '"' || c == '\\' || c == ']')
            c = '_';
    return text;
}

// Parses "[SD-ID PARAM...]" strictly; false unless the whole text is one
// element.
bool parseElement(const std::string &text, std::string &id,
                  std::vector<std::pair<std::string, std::string>> &params) {
    size_t i = 0;
    if (text.empty() || text[i++] != '[')
        return false;
    const auto nameChar = [](unsigned char c) {
        return c > 32 && c < 127 && c != '=' && c != ']' && c != '"';
    };
    while (i < text.size() && nameChar(text[i]))
        id += text[i++];
    if (id.empty() || id.size() > 32)
        return false;
    for (;;) {
        if (i >= text.size())
            return false;
        if (text[i] == ']')
            return i + 1 == text.size();
        if (text[i++] != ' ')
            return false;
        std::string name;
        while (i < text.size() && nameChar(text[i]))
            name += text[i++];
        if (name.empty() || name.size() > 32)
            return false;
        if (i + 1 >= text.size() || text[i] != '=' || text[i + 1] != '"')
            return false;
        i += 2;
        std::string value;
        for (;;) {
            if (i >= text.size())
                return false;
            const char c = text[i++];
            if (c == '"')
                break;
            if (c == ']')
                return false;  // must be escaped inside a value
            if (c == '\\' && i < text.size() &&
                (text[i] == '"' || text[i] == '\\' || text[i] == ']')) {
                value += text[i++];
                continue;
            }
            value += c;
        }
        params.emplace_back(std::move(name), std::move(value));
    }
}

const char *const kTags[] = {"FtpGate", "WebDesk", "DavGate", "SmbGate", "AfpGate", "TftpGate"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const char *tag = kTags[input.number<uint8_t>() % 6];
    const int isDir = input.number<uint8_t>() & 1;
    const std::string path = input.text();
    const std::string event = plain(input.text()), user = plain(input.text()),
                      ip = plain(input.text()), sizeText = plain(input.text());

    char *element = kovalog::xfer::BuildStructuredData(tag, event.c_str(), path.c_str(), isDir,
                                                       sizeText.c_str(), user.c_str(), ip.c_str());
    if (element == nullptr)
        std::abort();
    std::string id;
    std::vector<std::pair<std::string, std::string>> params;
    const bool ok = parseElement(element, id, params);
    std::free(element);
    if (!ok || id != "kovalog@32473")
        std::abort();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"kovatype", tag},
        {"ip", ip},
        {"luser", user},
        {"event", event},
        {"isdir", isDir ? "Folder" : "File"},
        {"fsize", isDir ? "NA" : sizeText},
        {"fname", path}};
    if (params != expected)
        std::abort();

    if (kovalog::xfer::BuildStructuredData(tag, nullptr, path.c_str(), isDir, "", "", "") !=
        nullptr)
        std::abort();
    return 0;
}
