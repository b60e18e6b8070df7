/*
 * Sets up an rsyslogd that receives on a Unix socket and writes each message as one line of flat
 * JSON, then reads those lines back as field maps. configText() makes the configuration, the
 * constructor hands it to process_, and start() waits until the socket accepts a connection.
 * lines() polls the output file and gives each complete line to parseFlatJsonObject(). The
 * template and the parser must therefore agree: one object per line, with strings as values.
 */
#include "rsyslog_daemon.h"

#include <cstring>
#include <thread>

namespace integration {
namespace {

// The parameters of the library's element, each read back as its own field.
constexpr const char *kSdParams[] = {"kovatype", "ip", "luser", "event", "isdir", "fsize", "fname"};

// The paths are placed between double quotes unescaped, so they must contain neither a quote nor a
// backslash.
std::string configText(const std::string &directory, const std::string &socketPath,
                       const std::string &outputPath) {
    std::string t;
    // Control characters kept as received, so that the test sees a path's
    // newline itself (the JSON output escapes it) instead of "#012".
    t += "global(workDirectory=\"" + directory +
         "\" parser.escapeControlCharactersOnReceive=\"off\")\n";
    t += "module(load=\"imptcp\")\n";
    t += "module(load=\"mmpstrucdata\")\n";
    t += "template(name=\"kovalogFields\" type=\"list\") {\n";
    t += "  constant(value=\"{\")\n";
    // Adds one property to the template. The comma is written before each one but the first, so
    // none is left over before the closing brace. The jsonf format makes rsyslog write the whole
    // "name":"value" pair, escaping included.
    auto field = [&](const std::string &property, const std::string &name, bool first = false,
                     const std::string &extra = "") {
        if (!first)
            t += "  constant(value=\",\")\n";
        t += "  property(name=\"" + property + "\" outname=\"" + name + "\" format=\"jsonf\"" +
             extra + ")\n";
    };
    field("timereported", "time", true, " dateFormat=\"rfc3339\"");
    field("hostname", "hostname");
    field("app-name", "app");
    field("syslogtag", "tag");
    field("procid", "procid");
    field("msg", "msg");
    field("structured-data", "sd");
    // mmpstrucdata stores a parameter under $!rfc5424-sd!, then the element's id, then its name;
    // without that action in the ruleset these properties would have no value.
    for (const char *param : kSdParams)
        field(std::string("$!rfc5424-sd!kovalog@32473!") + param, param);
    field("rawmsg", "rawmsg");
    // The configuration receives a backslash and an n, which rsyslog turns into the newline that
    // lines() splits on.
    t += "  constant(value=\"}\\n\")\n";
    t += "}\n";
    // Only what came in on the socket: rsyslogd's own messages stay out.
    t += "ruleset(name=\"kovalog\") {\n";
    // Has to come before omfile: actions run in order, and the template reads what this one fills
    // in.
    t += "  action(type=\"mmpstrucdata\")\n";
    t += "  action(type=\"omfile\" file=\"" + outputPath + "\" template=\"kovalogFields\")\n";
    t += "}\n";
    // With unlink on, a socket file left by an earlier run does not stop the bind after a restart;
    // mode 0666 lets senders under other users connect.
    t += "input(type=\"imptcp\" path=\"" + socketPath +
         "\" unlink=\"on\" fileCreateMode=\"0666\" ruleset=\"kovalog\")\n";
    return t;
}

// code comes from four hex digits, so it is at most 0xFFFF and three bytes are enough. For example
// 0xE9 takes the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
void appendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Expects i on the opening quote and leaves it just past the closing one. After a failure i and
// out may be half advanced, so the caller gives up on the whole text.
bool parseString(std::string_view text, size_t &i, std::string &out) {
    if (i >= text.size() || text[i] != '"')
        return false;
    ++i;
    out.clear();
    while (i < text.size()) {
        char c = text[i++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= text.size())
            return false;
        char e = text[i++];
        switch (e) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            // Checked once for all four digits, so the loop can index without a test of its own.
            if (i + 4 > text.size())
                return false;
            unsigned code = 0;
            for (int k = 0; k < 4; ++k) {
                char h = text[i++];
                // Each digit moves the earlier ones up four bits: 000a ends as 10, a newline.
                code <<= 4;
                if (h >= '0' && h <= '9')
                    code |= h - '0';
                else if (h >= 'a' && h <= 'f')
                    code |= h - 'a' + 10;
                else if (h >= 'A' && h <= 'F')
                    code |= h - 'A' + 10;
                else
                    return false;
            }
            appendUtf8(out, code);
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

void skipSpaces(std::string_view text, size_t &i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
}

}  // namespace

// Accepts string values alone; a number, null or nested object makes it fail. A repeated key keeps
// its last value, and after a failure out may still hold the pairs read before it.
bool parseFlatJsonObject(std::string_view text, std::map<std::string, std::string> &out) {
    out.clear();
    size_t i = 0;
    skipSpaces(text, i);
    if (i >= text.size() || text[i++] != '{')
        return false;
    skipSpaces(text, i);
    if (i < text.size() && text[i] == '}')
        return ++i, true;
    while (true) {
        std::string key, value;
        skipSpaces(text, i);
        if (!parseString(text, i, key))
            return false;
        skipSpaces(text, i);
        if (i >= text.size() || text[i++] != ':')
            return false;
        skipSpaces(text, i);
        if (!parseString(text, i, value))
            return false;
        out[key] = value;
        skipSpaces(text, i);
        if (i >= text.size())
            return false;
        char c = text[i++];
        if (c == '}')
            break;
        if (c != ',')
            return false;
    }
    skipSpaces(text, i);
    // Anything but blanks after the closing brace makes the line invalid, such as two objects run
    // together.
    return i == text.size();
}

// An absent field and an empty one both give an empty string; look in fields to tell them apart.
std::string RsyslogMessage::field(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Members are initialised in the order the class declares them, whatever this list says, so
// process_ must be declared after the three paths it uses.
RsyslogDaemon::RsyslogDaemon(const harness::TestRoot &root)
    : socketPath_(root.syslogSocketPath()),
      directory_(root.under("/rsyslog")),
      outputPath_(directory_ + "/messages.json"),
      process_(directory_, configText(directory_, socketPath_, outputPath_)) {}

RsyslogDaemon::~RsyslogDaemon() { stop(); }

bool RsyslogDaemon::start(std::chrono::milliseconds timeout) {
    return process_.start([this] { return harness::connectsUnix(socketPath_); }, timeout);
}

void RsyslogDaemon::stop() { process_.stop(); }

// omfile appends and nothing here clears the output, so lines() still returns messages from before
// the restart.
bool RsyslogDaemon::restart(std::chrono::milliseconds timeout) {
    stop();
    return start(timeout);
}

// Returns once count lines are there or the time is up, so the result can be shorter or longer
// than count. The deadline is tested after the read, so even a zero timeout reads the file once.
std::vector<RsyslogMessage> RsyslogDaemon::lines(std::chrono::milliseconds timeout,
                                                 size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::string text = harness::readFile(outputPath_);
        std::vector<RsyslogMessage> found;
        size_t start = 0, end;
        // A last line without its newline may still be in the middle of being written; it is left
        // for a later pass, which reads the file again from the start.
        while ((end = text.find('\n', start)) != std::string::npos) {
            RsyslogMessage message;
            message.line = text.substr(start, end - start);
            // A line that does not parse is kept with ok false and counts towards count, so the
            // caller can still see its text.
            message.ok = parseFlatJsonObject(message.line, message.fields);
            found.push_back(std::move(message));
            start = end + 1;
        }
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return found;
        std::this_thread::sleep_for(5ms);
    }
}

std::string RsyslogDaemon::diagnostics() const {
    return process_.diagnostics() + "--- " + outputPath_ + "\n" + harness::readFile(outputPath_);
}

}  // namespace integration
