// The permission-change record as a separately compiled C service fills it.
#include "harness/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// A C program is run as a child process, and its printed structure offsets, its datagram to the
// daemon and its syslog message are compared with fixed values. Both sockets are bound and both
// configuration files written before the child starts; what it sends waits in the sockets until it
// has exited.
extern char **environ;

namespace {

class CHost : public harness::RootedTest {};

// Runs program with this process's environment (root and redirector
// included); its exit status and standard output.
std::pair<int, std::string> run(const char *program) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on its standard output
    // does not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1, "pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid;
    char *argv[] = {const_cast<char *>(program), nullptr};
    int err = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
        ::close(out[0]);
        return {-1, "spawn failed"};
    }
    std::string text;
    char buffer[512];
    // End of file comes only once every write end is closed, which is why the parent gave up its
    // own first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    // Waiting before reading could hang on a child blocked by a full pipe. Death by signal 6 is
    // returned as 134.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

TEST_F(CHost, FillsTheRecordWithTheLibrarysLayoutAndLogsIt) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    root.writeClientConf("server_format=ietf\n");
    root.writeLevelConf("[SmbGate]\nchmod=1\n");

    auto [status, output] = run(KOVALOG_PERM_CHG_C_HOST);
#if defined(__i386__)
    // The total of 36 is no multiple of 8 because i386 aligns 64-bit members to 4 bytes.
    const std::string layout =
        "ip=0 user=4 event=8 path=12 acl=16 isDir=20 size=24 aclLength=32 sizeof=36\n";
#else
    const std::string layout =
        "ip=0 user=8 event=16 path=24 acl=32 isDir=40 size=48 aclLength=56 sizeof=64\n";
#endif
    EXPECT_EQ(output, layout + "result=0\n");
    EXPECT_EQ(status, 0);
    // The size exceeds 32 bits, so truncation would show up as 705032704.
    EXPECT_EQ(daemon.receive(),
              harness::record(5, "192.0.2.7", "u1", "chmod", 5000000000ULL, "/share/c host", 1) +
                  "\tAQID");
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    auto m = harness::parseSyslog(*raw);
    EXPECT_EQ(m.appName, "SmbGate");
    EXPECT_EQ(m.param("ip"), "192.0.2.7");
    EXPECT_EQ(m.param("isdir"), "Folder");
}

}  // namespace
