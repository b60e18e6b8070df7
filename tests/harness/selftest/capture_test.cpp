/*
 * Logs through syslog, vsyslog and __syslog_chk, then reads the recorded entries back and compares
 * their priority, level, text and caller. The tests count records from zero, so the capture has to
 * be empty when one of them starts.
 */
#include "harness/syslog_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <syslog.h>

// glibc's fortified form of syslog, with a flag ahead of the format. Declared here so that a test
// can call it by name whatever the build flags are.
extern "C" void __syslog_chk(int, int, const char *, ...);

namespace {

using harness::Caller;

void viaVsyslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

TEST(SyslogCapture, RecordsLevelAndFormattedText) {
    syslog(LOG_ERR, "%s:%d bad %s", "unit", 7, "thing");
    syslog(LOG_USER | LOG_INFO, "plain");
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LOG_ERR);
    EXPECT_EQ(records[0].text, "unit:7 bad thing");
    EXPECT_EQ(records[0].caller, Caller::Test);
    // priority keeps the facility bits as passed, while level has them stripped.
    EXPECT_EQ(records[1].priority, LOG_USER | LOG_INFO);
    EXPECT_EQ(records[1].level, LOG_INFO);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "bad"), 1);
    // -1 matches every level here: the LOG_ERR and the LOG_INFO record both count.
    EXPECT_EQ(harness::countMessages(-1), 2);
    EXPECT_TRUE(harness::hasMessage(LOG_INFO, "plain"));
    harness::clearSyslog();
    EXPECT_TRUE(harness::syslogRecords().empty());
}

TEST(SyslogCapture, ExpandsPercentMWithTheCallersErrno) {
    errno = ENOENT;
    syslog(LOG_INFO, "open: %m (%d)", 3);
    // Logging must leave the caller's errno as it was.
    EXPECT_EQ(errno, ENOENT);
    errno = EPIPE;
    viaVsyslog(LOG_ERR, "write: %m");
    errno = ECONNREFUSED;
    __syslog_chk(LOG_ERR, 1, "connect: %m");
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, std::string("open: ") + strerror(ENOENT) + " (3)");
    EXPECT_EQ(records[1].text, std::string("write: ") + strerror(EPIPE));
    EXPECT_EQ(records[2].text, std::string("connect: ") + strerror(ECONNREFUSED));
}

TEST(SyslogCapture, KeepsALongMessageWhole) {
    std::string big(5000, 'x');
    syslog(LOG_ERR, "[%s]", big.c_str());
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "[" + big + "]");
}

}  // namespace
