/*
 * Splits one syslog message into its fields, in the RFC 5424 layout or the older one with a tag.
 * parseSyslog() moves a Cursor over the text: after the priority, field() takes the header words
 * and element() the structured data, each leaving the cursor where the next step starts. The first
 * step that does not fit ends the parse through failed(), which returns the fields read so far
 * with a reason. escapeParamValue() does the reverse of the unescaping in element().
 */
#include "harness/syslog_message.h"

namespace harness {
namespace {

struct Cursor {
    std::string_view s;
    size_t at = 0;
    bool done() const { return at >= s.size(); }
    // The '\0' at the end spares callers a bounds check; a NUL in the text looks the same, so
    // done() decides where the end matters.
    char peek() const { return done() ? '\0' : s[at]; }
    // Up to the next space (which is consumed); false when there is none.
    bool field(std::string &out) {
        size_t sp = s.find(' ', at);
        if (sp == std::string_view::npos)
            return false;
        out.assign(s.substr(at, sp - at));
        at = sp + 1;
        // Two spaces in a row give an empty field, which counts as a failure although the cursor
        // has moved on.
        return !out.empty();
    }
};

SyslogMessage failed(SyslogMessage m, std::string why) {
    m.ok = false;
    m.error = std::move(why);
    return m;
}

// One SD-ELEMENT at c ("[id name="value" ...]"); params only for the first.
bool element(Cursor &c, SyslogMessage &m, bool first, std::string &why) {
    ++c.at;  // '['
    size_t idStart = c.at;
    while (!c.done() && c.peek() != ' ' && c.peek() != ']')
        ++c.at;
    // The comma expression stores the reason in why and then returns false.
    if (c.done())
        return why = "unterminated SD-ELEMENT", false;
    if (first)
        m.sdId.assign(c.s.substr(idStart, c.at - idStart));
    while (c.peek() == ' ') {
        ++c.at;
        size_t eq = c.s.find('=', c.at);
        if (eq == std::string_view::npos)
            return why = "SD-PARAM without '='", false;
        std::string name(c.s.substr(c.at, eq - c.at));
        c.at = eq + 1;
        if (c.peek() != '"')
            return why = "SD-PARAM value not quoted", false;
        ++c.at;
        std::string value;
        for (;;) {
            if (c.done())
                return why = "unterminated SD-PARAM value", false;
            char ch = c.s[c.at++];
            if (ch == '"')
                break;
            // A backslash escapes only a quote, a backslash or ']': a\]b gives a]b, while a\nb
            // keeps all four characters.
            if (ch == '\\' && !c.done()) {
                char n = c.s[c.at];
                if (n == '"' || n == '\\' || n == ']') {
                    value += n;
                    ++c.at;
                    continue;
                }
            }
            value += ch;
        }
        // Later elements are still parsed in full, to find their end and their errors; just their
        // values are dropped.
        if (first)
            m.params.emplace_back(std::move(name), std::move(value));
    }
    if (c.peek() != ']')
        return why = "SD-ELEMENT not closed by ']'", false;
    ++c.at;
    return true;
}

}  // namespace

// The first of several equal names wins, and nullopt tells an absent parameter from an empty
// value.
std::optional<std::string> SyslogMessage::param(std::string_view name) const {
    for (const auto &[n, v] : params)
        if (n == name)
            return v;
    return std::nullopt;
}

SyslogMessage parseSyslog(std::string_view raw) {
    SyslogMessage m;
    Cursor c{raw};
    if (c.peek() != '<')
        return failed(m, "no '<' at the start");
    size_t close = raw.find('>');
    // With '<' at 0, a '>' at 2 to 4 allows one to three digits, from "<5>" to "<134>", so the sum
    // below cannot overflow.
    if (close == std::string_view::npos || close < 2 || close > 4)
        return failed(m, "bad PRI");
    m.pri = 0;
    for (size_t i = 1; i < close; ++i) {
        if (raw[i] < '0' || raw[i] > '9')
            return failed(m, "bad PRI");
        m.pri = m.pri * 10 + (raw[i] - '0');
    }
    c.at = close + 1;

    // The space after the '1' matters: a time stamp such as 1985-04-12T23:20:50Z also starts with
    // '1' but belongs to the older form.
    if (c.peek() == '1' && c.at + 1 < raw.size() && raw[c.at + 1] == ' ') {
        m.version = 1;
        c.at += 2;
        if (!c.field(m.timestamp))
            return failed(m, "no TIMESTAMP");
        if (!c.field(m.hostname))
            return failed(m, "no HOSTNAME");
        if (!c.field(m.appName))
            return failed(m, "no APP-NAME");
        if (!c.field(m.procId))
            return failed(m, "no PROCID");
        if (!c.field(m.msgId))
            return failed(m, "no MSGID");
        size_t sdStart = c.at;
        if (c.peek() == '-') {
            ++c.at;
        } else if (c.peek() == '[') {
            std::string why;
            // Elements follow each other without a space: [a][b] is one STRUCTURED-DATA field.
            for (bool first = true; c.peek() == '['; first = false)
                if (!element(c, m, first, why))
                    return failed(m, why);
        } else {
            return failed(m, "no STRUCTURED-DATA");
        }
        m.structuredData.assign(raw.substr(sdStart, c.at - sdStart));
        // The message part is optional, so text that ends here is complete.
        if (c.done())
            return m.ok = true, m;
        if (c.peek() != ' ')
            return failed(m, "no space after STRUCTURED-DATA");
        m.message.assign(raw.substr(c.at + 1));
        m.ok = true;
        return m;
    }

    // Form 1: the time stamp is one word (ISO 8601) here.
    if (!c.field(m.timestamp))
        return failed(m, "no TIMESTAMP");
    if (!c.field(m.hostname))
        return failed(m, "no HOSTNAME");
    size_t colon = raw.find(':', c.at);
    if (colon == std::string_view::npos)
        return failed(m, "no ':' after TAG");
    std::string_view tag = raw.substr(c.at, colon - c.at);
    if (tag.empty() || tag.find(' ') != std::string_view::npos)
        return failed(m, "bad TAG");
    size_t bracket = tag.find('[');
    if (bracket != std::string_view::npos && tag.back() == ']') {
        // For "app[123]" bracket is 3 and the size 8, so 8 - 3 - 2 = 3 characters are taken.
        m.procId.assign(tag.substr(bracket + 1, tag.size() - bracket - 2));
        tag = tag.substr(0, bracket);
    } else {
        // RFC 5424 writes an absent value as "-", so both forms report a missing process id alike.
        m.procId = "-";
    }
    m.appName.assign(tag);
    c.at = colon + 1;
    // One space separates tag and message; further ones belong to the message.
    if (c.peek() == ' ')
        ++c.at;
    m.message.assign(raw.substr(c.at));
    m.ok = true;
    return m;
}

std::string escapeParamValue(std::string_view value) {
    std::string out;
    for (char ch : value) {
        if (ch == '"' || ch == '\\' || ch == ']')
            out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace harness
