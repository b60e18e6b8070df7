// A log daemon that stops reading: the record write blocks (as it must), the
// sending thread waits in write, and so does another thread's record write,
// each in its own (no lock is held across a write); a fork goes through
// meanwhile. All of them go on once the daemon reads again.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using reliability::observedBlockedIn;
using reliability::threadId;

class StalledDaemon : public harness::RootedTest {};

// What a command printed on its standard output.
std::string outputOf(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The fields of the line of an ss listing whose local address is path.
std::vector<std::string> ssLineOf(const std::string &listing, const std::string &path) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        // Netid State Recv-Q Send-Q Local-Address Port ...
        if (fields.size() > 4 && fields[4] == path)
            return fields;
    }
    return {};
}

// The operator's check of the README: ss -xap shows the stalled daemon's
// socket (as ESTAB, which -l hides) with the byte length of the first
// waiting record in Recv-Q.
TEST_F(StalledDaemon, SsShowsTheSocketEstablishedWithTheFirstRecordsLengthInRecvQ) {
    const std::string path = root.daemonSocketPath();
    harness::DatagramReceiver daemon(path);  // reads only when asked
    const auto pathOf = [](int i) { return "/q/" + std::string(static_cast<size_t>(i + 1), 'x'); };
    std::atomic<pid_t> senderTid{0};
    std::thread sender([&] {
        senderTid.store(threadId());
        // Records of growing lengths: Recv-Q tells the first from a count.
        for (int i = 0; i < 20; ++i)
            KOVALogXferLog("192.0.2.7", "u", "upload", 1, pathOf(i).c_str(), 0, 4);
    });
    ASSERT_TRUE(observedBlockedIn(senderTid, SYS_write, true)) << "the sender never blocked";

    const std::string listing = outputOf("ss -xap 2>&1");
    const std::vector<std::string> fields = ssLineOf(listing, path);
    const std::string firstRecord = "<4>192.0.2.7\tu\tupload\t1\t" + pathOf(0) + "\t0";
    EXPECT_FALSE(fields.empty()) << "ss -xap does not list " << path << ":\n" << listing;
    if (!fields.empty()) {
        EXPECT_EQ(fields[0], "u_dgr");
        EXPECT_EQ(fields[1], "ESTAB");
        EXPECT_EQ(fields[2], std::to_string(firstRecord.size()));
    }
    EXPECT_TRUE(ssLineOf(outputOf("ss -xlp 2>&1"), path).empty())
        << "ss -xlp lists the stalled socket after all";

    daemon.startDrain();
    sender.join();
    const std::vector<std::string> records = daemon.receiveAll(300ms);
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[0], firstRecord);
}

TEST_F(StalledDaemon, SendersBlockInTheirOwnWritesForkGoesThroughAllResumeWhenItReads) {
    constexpr int kRecords = 40;
    harness::DatagramReceiver daemon(root.daemonSocketPath());  // reads only when asked

    std::atomic<pid_t> senderTid{0}, otherTid{0}, forkerTid{0};
    std::atomic<int> handedOver{0};
    std::thread sender([&] {
        senderTid.store(threadId());
        for (int i = 0; i < kRecords; ++i) {
            const std::string path = "/q/" + std::to_string(i);
            if (KOVALogXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 4) == 0)
                handedOver.fetch_add(1);
        }
    });
    ASSERT_TRUE(observedBlockedIn(senderTid, SYS_write, true)) << "the sender never blocked";
    const int beforeBlocking = handedOver.load();
    std::cout << "records handed over before the sender blocked: " << beforeBlocking << "\n";
    RecordProperty("records_before_blocking", beforeBlocking);
    EXPECT_GT(beforeBlocking, 0);
    EXPECT_LT(beforeBlocking, kRecords);

    // Another service thread: waits in its own write, not behind a lock.
    std::atomic<int> otherResult{1};
    std::thread other([&] {
        otherTid.store(threadId());
        otherResult.store(KOVALogWebDAVXferLog("192.0.2.8", "v", "put", 2, "/other", 0));
    });
    EXPECT_TRUE(observedBlockedIn(otherTid, SYS_write, true)) << "the other thread did not write";

    // A fork does not wait for the blocked writes. The child has none of
    // the calls inside, so its SIGPIPE action is the host's again.
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, &SigPipe);
    std::atomic<int> childStatus{-1};
    std::thread forker([&] {
        forkerTid.store(threadId());
        // A host starting a helper program: fork, then exec.
        const pid_t child = ::fork();
        if (child == 0) {
            struct sigaction now {};
            ::sigaction(SIGPIPE, nullptr, &now);
            ::execl("/bin/sh", "sh", "-c", now.sa_handler == SIG_DFL ? "exit 7" : "exit 8",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child)
            childStatus.store(status);
    });
    forker.join();
    EXPECT_TRUE(WIFEXITED(childStatus.load()) && WEXITSTATUS(childStatus.load()) == 7);
    EXPECT_EQ(handedOver.load(), beforeBlocking);
    EXPECT_EQ(otherResult.load(), 1);

    // The daemon reads again: everyone goes on.
    daemon.startDrain();
    sender.join();
    other.join();
    EXPECT_EQ(handedOver.load(), kRecords);
    EXPECT_EQ(otherResult.load(), 0);
    EXPECT_EQ(daemon.receiveAll(300ms).size(), static_cast<size_t>(kRecords + 1));
}

}  // namespace
