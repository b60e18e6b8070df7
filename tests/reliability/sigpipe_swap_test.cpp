// The SIGPIPE action shared by calls of many threads at once: while any call
// that installs the library's handler is inside, the host's action is not in
// force, and once none is, the host's own is back exactly. The FTP entry's
// threads meet a syslog daemon that keeps dropping their connection, so
// their own writes raise SIGPIPE inside their calls, while core sends come
// and go around them.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <dlfcn.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

thread_local bool inFtpCall = false;
std::atomic<long> framesSampled{0}, hostActionInside{0};
void (*hostHandlerInstalled)(int) = nullptr;

}  // namespace

// The platform writer, called by the FTP entry inside its call: the action
// in force at that moment is sampled, then the real writer runs.
struct SyslogXferMessage;
extern "C" int KOVASyslogSocketWrite(int fd, const SyslogXferMessage *message) {
    using Writer = int (*)(int, const SyslogXferMessage *);
    static const Writer real = reinterpret_cast<Writer>(dlsym(RTLD_NEXT, "KOVASyslogSocketWrite"));
    if (inFtpCall) {
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        framesSampled.fetch_add(1);
        if (now.sa_handler == hostHandlerInstalled)
            hostActionInside.fetch_add(1);
    }
    return real(fd, message);
}

namespace {

using reliability::HostAction;
using reliability::hostHandler;
using reliability::hostSigpipes;
using reliability::kRestorerFlag;

class SigpipeSwap : public harness::RootedTest, public ::testing::WithParamInterface<HostAction> {};

TEST_P(SigpipeSwap, NoCallRestoresTheHostsActionWhileAnotherIsInside) {
    constexpr int kCoreThreads = 4, kFtpThreads = 4, kEvents = 1500;
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());

    ASSERT_TRUE(reliability::installHostAction(GetParam()));
    hostHandlerInstalled = GetParam().handler;

    std::atomic<bool> done{false};
    std::thread dropper([&] {
        while (!done) {
            std::this_thread::sleep_for(2ms);
            syslogd.closeClients();
        }
    });
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCoreThreads + kFtpThreads; ++t)
        threads.emplace_back([&, t] {
            const bool ftp = t >= kCoreThreads;
            inFtpCall = ftp;
            const std::string user = "u" + std::to_string(t);
            for (int i = 0; i < kEvents; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const int result = ftp ? KOVALogFTPXferLog("192.0.2.7", user.c_str(), "upload", 1,
                                                           path.c_str(), 0, 0)
                                       : KOVALogWebDAVXferLog("192.0.2.8", user.c_str(), "put", 2,
                                                              path.c_str(), 0);
                // An FTP call fails only to open a connection the daemon refused
                // in the moment it dropped them all.
                if (result != 0 && !ftp)
                    failed.fetch_add(1);
            }
        });
    for (auto &thread : threads)
        thread.join();
    done = true;
    dropper.join();

    EXPECT_EQ(failed.load(), 0) << harness::syslogDump();
    EXPECT_GT(framesSampled.load(), 0);
    EXPECT_EQ(hostActionInside.load(), 0) << "of " << framesSampled.load() << " frames";
    EXPECT_EQ(hostSigpipes, 0);
    EXPECT_GT(harness::countMessages(LOG_ERR, "Fail to write socket"), 0)
        << "no FTP write met a dropped connection";

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, GetParam().handler);
    EXPECT_EQ(now.sa_flags & ~kRestorerFlag, GetParam().flags);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
}

// The default action kills the process if one of the library's own SIGPIPEs
// ever reaches it.
INSTANTIATE_TEST_SUITE_P(HostActions, SigpipeSwap,
                         ::testing::Values(HostAction{"Default", SIG_DFL, 0},
                                           HostAction{"Ignored", SIG_IGN, 0},
                                           HostAction{"Handler", hostHandler, SA_RESTART}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
