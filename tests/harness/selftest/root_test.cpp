/*
 * Checks that a TestRoot makes, announces and removes its tree, and that calls on fixed machine
 * paths land inside it. The redirect tests place a socket or file through the fixture's root, then
 * reach it by its machine path, so a match shows that the path was rewritten. The guard tests make
 * such calls with no usable root and expect the process to abort.
 */
#include "harness/datagram_receiver.h"
#include "harness/rooted_test.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using harness::DatagramReceiver;
using harness::TestRoot;

bool isDirectory(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TestRoot, MakesTheTreeSetsTheVariableAndRemovesItAll) {
    // Declared outside the block, so the tree can still be looked for once its TestRoot is gone.
    std::string path;
    {
        TestRoot root;
        path = root.path();
        EXPECT_EQ(path.rfind("/tmp/kvl.", 0), 0u);
        EXPECT_STREQ(getenv("KOVALOG_ROOT"), path.c_str());
        EXPECT_TRUE(isDirectory(path + "/var/run"));
        EXPECT_TRUE(isDirectory(path + "/usr/kova/etc"));
        EXPECT_TRUE(isDirectory(path + "/var/packages/EventDepot/etc"));
        EXPECT_TRUE(isDirectory(path + "/dev"));
        EXPECT_EQ(root.daemonSocketPath(), path + "/var/run/kovalogd");
        EXPECT_EQ(root.syslogSocketPath(), path + "/var/run/syslog");
        EXPECT_EQ(root.levelConfPath(), path + "/usr/kova/etc/xferloglevel.conf");
        EXPECT_EQ(root.clientConfPath(), path + "/var/packages/EventDepot/etc/client.conf");
        root.writeClientConf("server_format=\"ietf\"\n");
        DatagramReceiver receiver(root.daemonSocketPath());
    }
    // Holds only when the variable was unset before the test, since the destructor restores an
    // earlier value.
    EXPECT_EQ(getenv("KOVALOG_ROOT"), nullptr);
    EXPECT_FALSE(isDirectory(path));
}

class Redirect : public harness::RootedTest {};

TEST_F(Redirect, MovesTheDaemonSocketUnderTheRoot) {
    DatagramReceiver receiver(root.daemonSocketPath());
    int fd = selftest::connectTo(SOCK_DGRAM, "/var/run/kovalogd");
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(receiver.receive(), "abc");
}

TEST_F(Redirect, MovesTheConfigurationFilesUnderTheRoot) {
    root.writeLevelConf("[smb]\nlevel=1\n");
    root.writeClientConf("server_format=\"ietf\"\n");

    FILE *f = fopen("/usr/kova/etc/xferloglevel.conf", "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "[smb]\n");

    int fd = ::open("/var/packages/EventDepot/etc/client.conf", O_RDONLY);
    ASSERT_GE(fd, 0);
    char text[64] = {};
    EXPECT_GT(::read(fd, text, sizeof text - 1), 0);
    ::close(fd);
    EXPECT_STREQ(text, "server_format=\"ietf\"\n");

    EXPECT_EQ(::access("/usr/kova/etc/xferloglevel.conf", R_OK), 0);
    root.removeLevelConf();
    EXPECT_NE(::access("/usr/kova/etc/xferloglevel.conf", F_OK), 0);
}

TEST_F(Redirect, RefusesASocketPathThatWouldNotFit) {
    // With the 15 characters of the root, the socket path comes to 15 + 1 + 90 + 17 = 123, more
    // than the 108 bytes of sun_path on Linux. The unredirected path would fit, so the error must
    // come from the rewritten one.
    std::string longRoot = root.path() + "/" + std::string(90, 'r');
    setenv("KOVALOG_ROOT", longRoot.c_str(), 1);
    errno = 0;
    EXPECT_EQ(selftest::connectTo(SOCK_DGRAM, "/var/run/kovalogd"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Redirect, PassesOtherPathsThrough) {
    // Already under /tmp and not a fixed path: a second prefix would miss the receiver.
    std::string own = root.path() + "/own";
    DatagramReceiver receiver(own);
    int fd = selftest::connectTo(SOCK_DGRAM, own);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(receiver.receive(), "x");
}

using GuardDeathTest = harness::RootedTest;

// The statement runs in a child process, so unsetting the variable there leaves this test's own
// root in force.
TEST_F(GuardDeathTest, AbortsOnAFixedSocketPathWithoutARoot) {
    EXPECT_DEATH(
        {
            unsetenv("KOVALOG_ROOT");
            selftest::connectTo(SOCK_DGRAM, "/var/run/syslog");
        },
        "KOVALOG_ROOT unset");
}

// An empty value must count as no root, just like an unset one.
TEST_F(GuardDeathTest, AbortsOnAFixedFileWithoutARoot) {
    EXPECT_DEATH(
        {
            setenv("KOVALOG_ROOT", "", 1);
            fopen("/usr/kova/etc/xferloglevel.conf", "r");
        },
        "KOVALOG_ROOT unset");
}

}  // namespace
