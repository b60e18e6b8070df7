// Shared by the level filter's tests: the level table is only reachable
// through the filtered entries, so a plug-in call with a counting callback
// serves as the probe of "is this event enabled", and the
// "fileoperationlogxfer:LINE ..." texts are taken apart here.
#ifndef KOVALOG_TESTS_LEVEL_SUPPORT_H
#define KOVALOG_TESTS_LEVEL_SUPPORT_H

#include "harness/harness.h"
#include "harness/probes.h"
#include "kovalog.h"

#include <syslog.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace level {

using harness::Call;
using harness::Caller;

inline constexpr std::string_view kFallBack =
    "get xferlog level failed, fall back to all transfer log";
inline constexpr std::string_view kTagGet = "TagGet get error.";
inline constexpr std::string_view kCallocFailed = "protocolCmdLevel calloc failed";
inline constexpr std::string_view kHashAllocFailed = "KOLIBSzHashAlloc failed";

// The loader's message for a section it could not read, with errno's text.
inline std::string sectionFailed(std::string_view section, int error) {
    return "Failed to get section[" + std::string(section) +
           "] from [/usr/kova/etc/xferloglevel.conf]. (" + std::strerror(error) + ")";
}

// The LINE of "fileoperationlogxfer:LINE rest", or nullopt when text is not
// exactly that.
inline std::optional<int> lineOf(std::string_view text, std::string_view rest) {
    return harness::lineBetween(text, "fileoperationlogxfer:", " ", rest);
}

// The captured messages without their unit and line, in order: what a
// whole-list comparison needs. Anything not in that form is kept whole.
struct Logged {
    int level;
    std::string text;
    bool operator==(const Logged &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Logged &l) {
    return os << "<" << l.level << "> " << l.text;
}
inline std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const auto &r : harness::syslogRecords()) {
        std::string text = r.text;
        constexpr std::string_view head = "fileoperationlogxfer:";
        if (text.rfind(head, 0) == 0) {
            size_t space = text.find(' ');
            if (space != std::string::npos)
                text = text.substr(space + 1);
        }
        out.push_back({r.level, text});
    }
    return out;
}
inline Logged err(std::string_view text) { return {LOG_ERR, std::string(text)}; }

// The two messages of a filtered call that found no table to load.
inline std::vector<Logged> noTable(std::string_view section, int error) {
    return {err(sectionFailed(section, error)), err(kFallBack)};
}

// A plug-in whose callback counts its calls: the probe of the table.
struct Probe {
    int calls = 0;
    static int count(void *payload) {
        ++static_cast<Probe *>(payload)->calls;
        return 0;
    }
};

// Whether the filter let event through for protocol (the callback ran).
inline bool passes(int protocol, const char *event) {
    Probe probe;
    XferLogPlugin plugin{&probe, nullptr, nullptr};
    EXPECT_EQ(KOVALogXferLogWithPlugin(protocol, event, &plugin, Probe::count), 0);
    EXPECT_LE(probe.calls, 1);
    return probe.calls == 1;
}

// A table is loaded exactly when the library holds its record and the hash.
inline bool tableHeld() {
    return harness::liveBlocks(Caller::Kovalog) == 1 && harness::liveBlocks(Caller::Kovacore) > 0;
}
inline bool nothingHeld() {
    return harness::liveBlocks(Caller::Kovalog) == 0 && harness::liveBlocks(Caller::Kovacore) == 0;
}

// The file of the worked example, with a section for FTP that would enable
// what SMB's disables: a process that read it would show.
inline constexpr std::string_view kExampleFile =
    "[SmbGate]\n"
    "e1=1\n"
    "e2=0\n"
    "e3=10\n"
    "\n"
    "[FtpGate]\n"
    "e1=1\n"
    "e2=1\n"
    "e3=1\n"
    "e4=1\n";

class LevelTest : public harness::RootedTest {};

}  // namespace level

#endif
