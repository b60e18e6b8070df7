// The level table's life ends with the library's: a host that unloads the
// library gets the table freed, and one that loads it again gets a table
// read anew. This program is not linked with the library; it loads the
// shipped file itself.
#include "level_support.h"

#include <dlfcn.h>

namespace level {
namespace {

using PluginEntry = int (*)(int, const char *, const XferLogPlugin *, int (*)(void *));

class Unload : public LevelTest {
protected:
    void *handle = nullptr;
    PluginEntry entry = nullptr;

    void TearDown() override {
        if (handle != nullptr)
            dlclose(handle);
    }

    void open() {
        handle = dlopen(KOVALOG_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        entry = reinterpret_cast<PluginEntry>(dlsym(handle, "KOVALogXferLogWithPlugin"));
        ASSERT_NE(entry, nullptr) << dlerror();
        // The library's allocations are told apart by its code's addresses.
        harness::refreshObjects();
    }
    void close() {
        ASSERT_EQ(dlclose(handle), 0) << dlerror();
        handle = nullptr;
        entry = nullptr;
        harness::refreshObjects();
    }
    static bool loaded() { return dlopen(KOVALOG_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

    bool passes(const char *event) {
        Probe probe;
        XferLogPlugin plugin{&probe, nullptr, nullptr};
        EXPECT_EQ(entry(5, event, &plugin, Probe::count), 0);
        return probe.calls == 1;
    }
};

TEST_F(Unload, FreesTheTableAndALaterLoadReadsTheFileAnew) {
    root.writeLevelConf("[SmbGate]\ne1=1\ne2=0\n");
    open();
    ASSERT_FALSE(passes("e2"));
    ASSERT_TRUE(passes("e1"));
    EXPECT_TRUE(tableHeld()) << "kovalog " << harness::liveBlocks(Caller::Kovalog) << ", kovacore "
                             << harness::liveBlocks(Caller::Kovacore);

    close();
    // Unless it really went, the checks below prove nothing.
    ASSERT_FALSE(loaded()) << "the library stayed loaded after dlclose";
    EXPECT_TRUE(nothingHeld()) << "kovalog " << harness::liveBlocks(Caller::Kovalog)
                               << ", kovacore " << harness::liveBlocks(Caller::Kovacore);

    root.writeLevelConf("[SmbGate]\ne1=0\ne2=1\n");
    open();
    EXPECT_TRUE(passes("e2"));
    EXPECT_FALSE(passes("e1"));
    EXPECT_TRUE(tableHeld());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    close();
    EXPECT_TRUE(nothingHeld());
}

TEST_F(Unload, WithNoTableLoadedNothingIsLeftAndTheNextLoadTriesAgain) {
    open();
    EXPECT_TRUE(passes("e2"));
    EXPECT_EQ(logged(), noTable("SmbGate", ENOENT));
    close();
    EXPECT_TRUE(nothingHeld());

    root.writeLevelConf("[SmbGate]\ne1=1\ne2=0\n");
    harness::clearSyslog();
    open();
    EXPECT_FALSE(passes("e2"));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

}  // namespace
}  // namespace level
