/*
 * Splits a raw syslog message into priority, header parts and remaining text, choosing between two
 * layouts by what follows the closing '>'. The helpers take a view named rest by reference and cut
 * from its front what they have read, so the order of the calls is the order of the parts in the
 * message. Header fields are views into the caller's buffer; structured data is copied into
 * strings, since its values lose their escapes. A failure sets the error text, and what was left
 * unread, if anything, becomes the message.
 */
#include "syslog_message_parser.h"

#include <charconv>

namespace kovalogd {

namespace {

// Facility 23 with severity 7, the highest pair: 23 * 8 + 7 = 191.
constexpr int kMaxPriority = 191;
constexpr std::string_view kNil = "-";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads up to the next space and the space itself.
std::string_view token(std::string_view &rest) {
    // Without a space the whole rest is the word and rest becomes empty, so later calls yield
    // empty words instead of failing.
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    return word;
}

std::optional<std::string_view> nilable(std::string_view word) {
    if (word == kNil)
        return std::nullopt;
    return word;
}

// "Mmm dd hh:mm:ss" (RFC 3164), else one word (an ISO time stamp).
std::string_view traditionalTimestamp(std::string_view &rest) {
    constexpr std::size_t kBsdLength = 15;
    // The size test comes first, as it makes index 15 valid. Only the separators are compared, not
    // the digits: "Jan 15 10:20:30 " has spaces at 3, 6 and 15 and colons at 9 and 12.
    if (rest.size() > kBsdLength && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' &&
        rest[12] == ':' && rest[kBsdLength] == ' ') {
        const std::string_view stamp = rest.substr(0, kBsdLength);
        rest.remove_prefix(kBsdLength + 1);
        return stamp;
    }
    return token(rest);
}

// SD-ELEMENTs; false (with the reason) when they do not read.
bool readStructuredData(std::string_view &rest, std::vector<SdElement> &elements,
                        std::string &error) {
    if (rest.substr(0, 1) == kNil) {
        rest.remove_prefix(1);
        return true;
    }
    // Elements follow each other directly, as in [a][b]; a space ends the loop and is left to the
    // caller.
    while (!rest.empty() && rest.front() == '[') {
        rest.remove_prefix(1);
        SdElement element;
        const std::size_t idEnd = rest.find_first_of(" ]");
        if (idEnd == 0 || idEnd == std::string_view::npos) {
            error = "structured data: no SD-ID";
            return false;
        }
        element.id = rest.substr(0, idEnd);
        rest.remove_prefix(idEnd);
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
            // The search may run on to a later parameter, which the test below catches: in [x a
            // b="1"] the text before =" is "a b", and its space refuses it.
            const std::size_t equals = rest.find("=\"");
            if (equals == 0 || equals == std::string_view::npos ||
                rest.substr(0, equals).find_first_of(" ]\"") != std::string_view::npos) {
                error = "structured data: a parameter of " + element.id + " has no name=\"value\"";
                return false;
            }
            std::string name(rest.substr(0, equals));
            rest.remove_prefix(equals + 2);
            std::string value;
            bool closed = false;
            while (!rest.empty()) {
                const char c = rest.front();
                rest.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Only \" \\ \] are escapes; any other backslash stays.
                if (c == '\\' && !rest.empty() &&
                    (rest.front() == '"' || rest.front() == '\\' || rest.front() == ']')) {
                    // The backslash is dropped and the character after it consumed here, so an
                    // escaped quote does not reach the closing test above.
                    value += rest.front();
                    rest.remove_prefix(1);
                } else {
                    value += c;
                }
            }
            if (!closed) {
                error = "structured data: the value of " + name + " is not closed";
                return false;
            }
            element.params.emplace_back(std::move(name), std::move(value));
        }
        if (rest.empty() || rest.front() != ']') {
            error = "structured data: element " + element.id + " is not closed";
            return false;
        }
        rest.remove_prefix(1);
        // Only an element read up to its ']' is added; a failure in a later one leaves the earlier
        // ones in place.
        elements.push_back(std::move(element));
    }
    if (elements.empty()) {
        error = "structured data: neither \"-\" nor an element";
        return false;
    }
    return true;
}

void readRfc5424(std::string_view rest, SyslogFields &fields) {
    fields.form = "rfc5424";
    fields.timestamp = nilable(token(rest));
    fields.hostname = nilable(token(rest));
    fields.appName = nilable(token(rest));
    fields.procId = nilable(token(rest));
    fields.msgId = nilable(token(rest));
    if (rest.empty()) {
        fields.error = "header ends before the structured data";
        return;
    }
    if (!readStructuredData(rest, fields.structuredData, fields.error)) {
        // rest stands where reading stopped: for [id x] the message becomes "x]".
        fields.message = rest;
        return;
    }
    // Nothing after the structured data leaves message unset; a lone space gives an empty one.
    if (!rest.empty()) {
        if (rest.front() != ' ') {
            fields.error = "no space after the structured data";
        } else {
            rest.remove_prefix(1);
        }
        if (rest.substr(0, kUtf8Bom.size()) == kUtf8Bom)
            rest.remove_prefix(kUtf8Bom.size());
        fields.message = rest;
    }
}

void readTraditional(std::string_view rest, SyslogFields &fields, bool withHostname) {
    fields.form = "traditional";
    fields.timestamp = traditionalTimestamp(rest);
    if (withHostname)
        fields.hostname = token(rest);
    // TAG is at most 48 characters of its own, ended by ':' or '['.
    const std::size_t end = rest.find_first_of(":[ ");
    // For "cron[12]: hi" end is 4, so the tag is "cron" and the process id "12". In "hello world:
    // x" a space comes first, so there is no tag and the whole text is the message.
    if (end != std::string_view::npos && end > 0 && end <= 48 && rest[end] != ' ') {
        fields.appName = rest.substr(0, end);
        rest.remove_prefix(end);
        if (rest.front() == '[') {
            const std::size_t close = rest.find(']');
            if (close != std::string_view::npos) {
                fields.procId = rest.substr(1, close - 1);
                rest.remove_prefix(close + 1);
            }
        }
        if (!rest.empty() && rest.front() == ':')
            rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
    }
    fields.message = rest;
}

SyslogFields parseMessage(std::string_view raw, bool withHostname) {
    SyslogFields fields;
    const std::size_t close = raw.find('>');
    int priority = -1;
    // The order matters: from_chars may run only once close is known to be valid. close at 4
    // allows three digits, which cannot overflow. For "<>text" from_chars reads nothing yet still
    // ends at close; priority then keeps its -1 and is refused.
    if (raw.size() < 3 || raw.front() != '<' || close == std::string_view::npos || close > 4 ||
        std::from_chars(raw.data() + 1, raw.data() + close, priority).ptr != raw.data() + close ||
        priority < 0 || priority > kMaxPriority) {
        fields.error = "does not start with <PRI> (0 to 191)";
        fields.message = raw;
        return fields;
    }
    // 34 gives facility 4 and severity 2.
    fields.facility = priority / 8;
    fields.severity = priority % 8;
    std::string_view rest = raw.substr(close + 1);
    // Version 1 and its space select RFC 5424; anything else is read as traditional, which reports
    // no error of its own.
    if (rest.substr(0, 2) == "1 ")
        readRfc5424(rest.substr(2), fields);
    else
        readTraditional(rest, fields, withHostname);
    return fields;
}

}  // namespace

SyslogFields parseSyslogMessage(std::string_view raw) { return parseMessage(raw, true); }

SyslogFields parseLocalSyslogMessage(std::string_view raw) { return parseMessage(raw, false); }

}  // namespace kovalogd
