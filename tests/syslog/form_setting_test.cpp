// The form setting: only server_format "ietf", exactly, selects the IETF
// form; everything else falls back to the traditional one without a word.
#include "syslog_support.h"

#include <sys/stat.h>

namespace {

using namespace syslogtest;

class FormSetting : public harness::RootedTest {
protected:
    harness::SyslogListener syslogd{root.syslogSocketPath()};

    // The version the sent message parsed as: 1 for the IETF form, 0 for the
    // traditional one, -1 when nothing usable arrived.
    int sentVersion() {
        if (send(Event{}) != 0)
            return -1;
        const auto raw = syslogd.nextMessage();
        if (!raw)
            return -1;
        const auto m = harness::parseSyslog(*raw);
        return m.ok ? m.version : -1;
    }
};

struct FormCase {
    const char *name;
    const char *conf;  // null: no file at all
    int version;
};

TEST_F(FormSetting, OnlyExactLowerCaseIetfSelectsTheIetfForm) {
    const std::vector<FormCase> cases = {
        {"ietf", "server_format=ietf\n", 1},
        {"quoted ietf", "server_format=\"ietf\"\n", 1},
        {"among other keys", "# client\nserver=10.0.0.1\nserver_format=ietf\nport=514\n", 1},
        {"upper case", "server_format=IETF\n", 0},
        {"mixed case", "server_format=Ietf\n", 0},
        {"trailing blank", "server_format=\"ietf \"\n", 0},
        {"leading blank", "server_format=\" ietf\"\n", 0},
        {"longer word", "server_format=ietfx\n", 0},
        {"prefix only", "server_format=iet\n", 0},
        {"bsd", "server_format=bsd\n", 0},
        {"empty value", "server_format=\n", 0},
        {"missing key", "server=10.0.0.1\n", 0},
        {"empty file", "", 0},
        {"no file", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.conf)
            root.writeClientConf(c.conf);
        else
            root.removeClientConf();
        harness::clearSyslog();
        EXPECT_EQ(sentVersion(), c.version);
        EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
    }
}

TEST_F(FormSetting, AnUnreadableSettingSelectsTheTraditionalFormSilently) {
    // A directory where the file should be: it opens but does not read.
    root.removeClientConf();
    ASSERT_EQ(mkdir(root.clientConfPath().c_str(), 0755), 0);
    EXPECT_EQ(sentVersion(), 0);
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
    rmdir(root.clientConfPath().c_str());
}

TEST_F(FormSetting, IsReadAnewAtEveryEvent) {
    root.writeClientConf("server_format=ietf\n");
    EXPECT_EQ(sentVersion(), 1);
    root.writeClientConf("server_format=bsd\n");
    EXPECT_EQ(sentVersion(), 0);
    root.removeClientConf();
    EXPECT_EQ(sentVersion(), 0);
    root.writeClientConf("server_format=ietf\n");
    EXPECT_EQ(sentVersion(), 1);
}

TEST_F(FormSetting, AppliesToTheCallersConnectionToo) {
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    for (const char *value : {"ietf", "IETF", "ietf"}) {
        root.writeClientConf(std::string("server_format=") + value + "\n");
        ASSERT_EQ(sendByFd(fd, Event{}), 0) << harness::syslogDump();
        const auto raw = syslogd.nextMessage();
        ASSERT_TRUE(raw);
        EXPECT_EQ(harness::parseSyslog(*raw).version, std::string(value) == "ietf" ? 1 : 0)
            << value;
    }
    harness::sys::close(fd);
}

}  // namespace
