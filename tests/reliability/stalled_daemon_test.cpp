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
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

using reliability::observedBlockedIn;
using reliability::threadId;

class StalledDaemon : public harness::RootedTest {};

TEST_F(StalledDaemon, SendersBlockInTheirOwnWritesForkGoesThroughAllResumeWhenItReads) {
    constexpr int kRecords = 40;
    harness::DatagramReceiver daemon(root.daemonSocketPath()); // reads only when asked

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
        if (child > 0 && ::waitpid(child, &status, 0) == child) childStatus.store(status);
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

} // namespace
