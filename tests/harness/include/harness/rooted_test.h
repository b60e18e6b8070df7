// The fixture most library tests start from: a fresh TestRoot, no armed
// faults, zeroed counts and an empty syslog capture.
#ifndef HARNESS_ROOTED_TEST_H
#define HARNESS_ROOTED_TEST_H

#include "harness/faults.h"
#include "harness/root.h"
#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

namespace harness {

class RootedTest : public ::testing::Test {
protected:
    RootedTest() {
        resetFaults();
        resetCounts();
        clearSyslog();
    }
    // Faults are disarmed before the root goes, so teardown runs clean.
    ~RootedTest() override { resetFaults(); }

    TestRoot root;
};

}  // namespace harness

#endif
