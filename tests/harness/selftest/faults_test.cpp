/*
 * Arms faults with failCall, makes the matching libc call from the test itself, and checks the
 * return value, errno and the harness's counters. Armed faults and counts are shared state that
 * outlives a single call, so tests reset them where leftovers would matter. A fault is selected by
 * the call, by its turn (nth) and by the object it comes from (onlyFrom).
 */
#include "harness/faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using harness::Call;
using harness::Caller;
using harness::Fault;

struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        // Disarm before closing, or a fault still armed for close could hit these two calls.
        harness::resetFaults();
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(Faults, FailsTheNthMatchingCallOnce) {
    Pipe p;
    // With nth = 2 the write of "a" passes and "b" fails. As the fault is not persistent, "c"
    // passes again, and the pipe holds "ac".
    harness::failCall(Call::Write,
                      {.nth = 2, .err = EPIPE, .persistent = false, .onlyFrom = Caller::Test});
    EXPECT_EQ(::write(p.fd[1], "a", 1), 1);
    errno = 0;
    EXPECT_EQ(::write(p.fd[1], "b", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(::write(p.fd[1], "c", 1), 1);
    EXPECT_EQ(harness::faultsInjected(Call::Write), 1);
    char got[4] = {};
    EXPECT_EQ(::read(p.fd[0], got, sizeof got), 2);
    EXPECT_STREQ(got, "ac");
}

TEST(Faults, PersistentFailsFromTheNthOnUntilReset) {
    Pipe p;
    harness::failCall(Call::Writev,
                      {.nth = 1, .err = EAGAIN, .persistent = true, .onlyFrom = Caller::Any});
    iovec v{const_cast<char *>("x"), 1};
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(::writev(p.fd[1], &v, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(harness::faultsInjected(Call::Writev), 3);
    harness::resetFaults();
    // The same call as in the loop now succeeds, so the reset has disarmed the persistent fault.
    EXPECT_EQ(::writev(p.fd[1], &v, 1), 1);
}

TEST(Faults, AFaultForTheLibraryLeavesTheTestAlone) {
    Pipe p;
    // onlyFrom is left at its default, which must not cover the test: the write below passes and
    // no injection is counted.
    harness::failCall(Call::Write, {.nth = 1, .persistent = true});
    EXPECT_EQ(::write(p.fd[1], "a", 1), 1);
    EXPECT_EQ(harness::faultsInjected(Call::Write), 0);
}

TEST(Faults, AFailedCloseStillClosesTheDescriptor) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int before = harness::openDescriptorCount();
    harness::failCall(Call::Close, {.err = EINTR, .onlyFrom = Caller::Test});
    errno = 0;
    // The call reports EINTR although the descriptor is really gone, as on Linux. Closing it a
    // second time could hit a descriptor that was reused meanwhile.
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(harness::openDescriptorCount(), before - 1);
}

TEST(Faults, EachCallHasAUsualErrno) {
    // err is left out, so the errno expected below is the default for this call: EMFILE for
    // socket, EINVAL for sigaction.
    harness::failCall(Call::Socket, {.onlyFrom = Caller::Test});
    EXPECT_EQ(::socket(AF_UNIX, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    harness::failCall(Call::Time, {.onlyFrom = Caller::Test});
    EXPECT_EQ(::time(nullptr), static_cast<time_t>(-1));
    // A fault fires once unless it is persistent, so the second call gets the real time.
    EXPECT_NE(::time(nullptr), static_cast<time_t>(-1));
    char name[64];
    harness::failCall(Call::Gethostname, {.err = EFAULT, .onlyFrom = Caller::Test});
    EXPECT_EQ(::gethostname(name, sizeof name), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(::gethostname(name, sizeof name), 0);
    harness::failCall(Call::Sigaction, {.onlyFrom = Caller::Test});
    struct sigaction old {};
    EXPECT_EQ(::sigaction(SIGPIPE, nullptr, &old), -1);
    EXPECT_EQ(errno, EINVAL);
}

// volatile makes each store count, so the compiler can't drop a malloc and free pair whose result
// is otherwise unused.
void *volatile keep;

TEST(Faults, FailsAnAllocationOnlyFromTheNamedObject) {
    // For allocations Caller::Any does not reach the test's own malloc. Only naming Caller::Test,
    // as further down, makes it fail.
    harness::failCall(Call::Malloc, {.nth = 1, .persistent = true, .onlyFrom = Caller::Any});
    keep = malloc(16);  // the test is not a library object
    EXPECT_NE(keep, nullptr);
    free(keep);
    harness::failCall(Call::Malloc, {.nth = 1, .onlyFrom = Caller::Test});
    keep = malloc(16);
    EXPECT_EQ(keep, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    harness::failCall(Call::Realloc, {.onlyFrom = Caller::Test});
    void *block = malloc(8);
    ASSERT_NE(block, nullptr);
    keep = realloc(block, 64);
    EXPECT_EQ(keep, nullptr);
    // A failed realloc leaves the old block valid and still owned by the caller.
    free(block);
}

TEST(Faults, CountsCallsByCaller) {
    harness::resetCounts();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    struct sigaction old {};
    ::sigaction(SIGPIPE, nullptr, &old);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Test), 1);
    EXPECT_EQ(harness::callCount(Call::Shutdown, Caller::Test), 1);
    EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Test), 1);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    // Without a caller the count isn't limited to the test's own close, hence a lower bound.
    EXPECT_GE(harness::callCount(Call::Close), 1);
    EXPECT_EQ(harness::liveBlocks(Caller::Kovalog), 0);
}

TEST(Faults, CountsOpenDescriptors) {
    int before = harness::openDescriptorCount();
    ASSERT_GT(before, 0);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(harness::openDescriptorCount(), before + 1);
    ::close(fd);
    EXPECT_EQ(harness::openDescriptorCount(), before);
}

}  // namespace
