// A host that loads and unloads the library again and again (a module
// reloaded at each configuration change): every load succeeds, and each
// unload takes the library's cached sockets with it. This program is not
// linked with the library; it loads the shipped file itself.
#include "harness/harness.h"
#include "kovalog.h"

#include <dlfcn.h>

namespace {

using CoreEntry = decltype(&KOVALogXferLog);
using FtpEntry = decltype(&KOVALogFTPXferLog);

class Reload : public harness::RootedTest {};

TEST_F(Reload, TwoHundredCyclesWithCallsBetweenKeepTheDescriptorCountFlat) {
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    const int before = harness::openDescriptorCount();

    for (int cycle = 0; cycle < 200; ++cycle) {
        void *library = dlopen(KOVALOG_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << "cycle " << cycle << ": " << dlerror();
        auto core = reinterpret_cast<CoreEntry>(dlsym(library, "KOVALogXferLog"));
        auto ftp = reinterpret_cast<FtpEntry>(dlsym(library, "KOVALogFTPXferLog"));
        ASSERT_TRUE(core != nullptr && ftp != nullptr) << dlerror();
        ASSERT_EQ(core("192.0.2.7", "u", "put", 1, "/c", 0, 4), 0)
            << cycle << harness::syslogDump();
        ASSERT_EQ(ftp("192.0.2.7", "u", "upload", 1, "/f", 0, 0), 0)
            << cycle << harness::syslogDump();
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        ASSERT_EQ(dlopen(KOVALOG_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library stayed loaded after dlclose";
    }

    // Every connection the library made is accepted and, once closed by
    // the library, closed here too: the count below is exact.
    syslogd.settle();
    ASSERT_EQ(syslogd.openConnections(), 0);
    EXPECT_EQ(harness::openDescriptorCount(), before);
    EXPECT_EQ(daemon.receiveAll().size(), 400u);
    EXPECT_EQ(syslogd.allMessages().size(), 400u);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

}  // namespace
