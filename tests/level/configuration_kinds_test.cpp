// A configuration file that is no file: a FIFO (nobody writing) or a link to
// /dev/zero in place of the client configuration or the level
// configuration. The entries that read them come back with what their
// reader's failure gives: the traditional syslog form, without a word, for
// the client configuration; every event logged, with the load's and the
// fall-back's messages, for the level configuration. A reader that blocked
// or read without end would hold its case until the case's time limit.
#include "level_support.h"
#include "harness/with_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace level {
namespace {

enum class Kind { Fifo, LinkToDevZero };

struct KindCase {
    const char *name;
    Kind kind;
};
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class ConfigurationKinds : public harness::WithPeers<LevelTest>,
                           public ::testing::WithParamInterface<KindCase> {
protected:
    void replace(const std::string &path) {
        unlink(path.c_str());
        if (GetParam().kind == Kind::Fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        else
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
    }

    // The form of the next syslog message: 0 traditional, 1 RFC 5424, -1 none.
    int forwardedVersion() {
        const auto raw = syslogd.nextMessage();
        return raw ? harness::parseSyslog(*raw).version : -1;
    }
};

TEST_P(ConfigurationKinds, AsClientConfigurationTheFormIsTheTraditionalOneSilently) {
    replace(root.clientConfPath());

    EXPECT_EQ(KOVALogXferLog("10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 4), 0);
    EXPECT_EQ(daemon.receive(), harness::record(4, "10.0.0.7", "u1", "e1", 1024, "/a/b", 0));
    EXPECT_EQ(forwardedVersion(), 0);

    EXPECT_EQ(KOVALogFTPXferLog("10.0.0.7", "u1", "upload", 2048, "/a/c", 0, 0), 0);
    EXPECT_EQ(daemon.receive(), harness::record(1, "10.0.0.7", "u1", "upload", 2048, "/a/c", 0));
    EXPECT_EQ(forwardedVersion(), 0);

    EXPECT_EQ(logged(), std::vector<Logged>{});
}

TEST_P(ConfigurationKinds, AsLevelConfigurationEveryEventIsLoggedAndEachCallSaysWhy) {
    replace(root.levelConfPath());
    for (const char *event : {"e1", "e2"}) {
        SCOPED_TRACE(event);
        harness::clearSyslog();
        EXPECT_EQ(KOVALogSMBXferLog("::ffff:192.0.2.7", "u1", event, 2048, "/share/a", 0), 0);
        EXPECT_EQ(daemon.receive(),
                  harness::record(5, "192.0.2.7", "u1", event, 2048, "/share/a", 0));
        EXPECT_EQ(forwardedVersion(), 0);
        EXPECT_EQ(logged(), noTable("SmbGate", EINVAL));
        EXPECT_TRUE(nothingHeld());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigurationKinds,
                         ::testing::Values(KindCase{"Fifo", Kind::Fifo},
                                           KindCase{"LinkToDevZero", Kind::LinkToDevZero}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace level
