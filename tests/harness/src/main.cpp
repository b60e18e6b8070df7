// The main of every library test: makes sure the redirector is preloaded
// (re-executing the program with it when run by hand), and starts each test
// with no armed fault and an empty capture, also when several run in one
// process.
#include "harness/faults.h"
#include "harness/syslog_capture.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class ResetBetweenTests : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        harness::resetFaults();
        harness::resetCounts();
        harness::clearSyslog();
    }
    void OnTestEnd(const ::testing::TestInfo &) override { harness::resetFaults(); }
};

void ensureRedirector(char **argv) {
#ifdef KOVALOG_HARNESS_KOVAROOT
    if (dlsym(RTLD_DEFAULT, "kovaroot_active") != nullptr)
        return;
    if (getenv("KOVALOG_HARNESS_REEXEC") != nullptr)
        return;  // the guard will say why
    std::string preload = KOVALOG_HARNESS_KOVAROOT;
    if (const char *old = getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0')
        preload += std::string(" ") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KOVALOG_HARNESS_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
#else
    (void)argv;
#endif
}

}  // namespace

int main(int argc, char **argv) {
    ensureRedirector(argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBetweenTests);
    return RUN_ALL_TESTS();
}
