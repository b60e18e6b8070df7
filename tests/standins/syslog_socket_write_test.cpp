/*
 * Sends syslog records through KOVASyslogSocketWrite into one end of a Unix socket pair and checks
 * the return value, errno and the exact bytes that reach the other end. A test fills a Message,
 * takes from it the C record that points into it, calls the writer and drains the peer, from a
 * second thread where the frame may not fit in the socket's buffer. The writev defined here stands
 * before the C library's and shares gWritev with the tests, which use it to count, shorten or
 * interrupt calls. SetUp clears that state and restores UTC, so settings must be made after it.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovasdk.h"

namespace {

// The writer's system calls, seen through the interposed writev below.
struct WritevControl {
    // Counts interrupted calls too, and calls on any descriptor.
    int calls = 0;
    int firstPieces = 0;  // the iovec count of the first call
    size_t maxBytes = 0;  // per call; 0: as asked
    // Cleared by the call it fails, so a retry gets through.
    bool interruptFirst = false;
} gWritev;

}  // namespace

// Being defined in the test program, this is the writev that dynamic lookup finds first. It can
// fail or shorten a call before passing it on to the real one.
extern "C" ssize_t writev(int fd, const struct iovec *iov, int count) {
    // RTLD_NEXT skips this definition; a plain lookup would find this function again and recurse
    // without end.
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const iovec *, int)>(dlsym(RTLD_NEXT, "writev"));
    if (++gWritev.calls == 1)
        gWritev.firstPieces = count;
    if (gWritev.interruptFirst) {
        gWritev.interruptFirst = false;
        errno = EINTR;
        return -1;
    }
    if (gWritev.maxBytes == 0)
        return real(fd, iov, count);
    // The caller's array is const and is needed intact for its retry, so the shortened pieces go
    // in a copy. Pieces past the sixteenth are left out, which the caller sees as a short write.
    iovec cut[16];
    size_t left = gWritev.maxBytes;
    int n = 0;
    // With maxBytes 4093 and pieces of 100 and 5000 bytes, the copy holds 100 and 3993, left
    // reaches 0 and n is 2.
    for (; n < count && n < 16 && left > 0; ++n) {
        cut[n] = iov[n];
        cut[n].iov_len = std::min(cut[n].iov_len, left);
        left -= cut[n].iov_len;
    }
    return real(fd, cut, n);
}

namespace {

using Text = std::optional<std::string>;

// Keeps null apart from an empty string, as the writer is tested with both. The pointer is good
// while the Text lives unchanged.
const char *c(const Text &t) { return t ? t->c_str() : nullptr; }

// Owns the texts of one record. The defaults give a PRI of 1 * 8 + 6 = 14, the "<14>" in the
// expected frames.
struct Message {
    int form = SYSLOG_FORM_IETF;
    int facility = 1;
    int severity = 6;
    Text timestamp = "2024-03-05T07:08:09";
    Text hostname = "nas";
    Text tag = "FtpGate";
    Text message = "upload /share/a b.txt";
    Text structuredData = "[xfer@1 user=\"u\"]";

    // Copies no text, so the Message must outlive any reading of the record's strings.
    SyslogXferMessage record() const {
        return {form,        facility, severity,   c(timestamp),
                c(hostname), c(tag),   c(message), c(structuredData)};
    }
};

// tzset applies the new TZ at once, which localtime_r need not do by itself. The setting is
// process-wide and lasts until the next call.
void setZone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Holds the socket pair: fds_[0] is the writer's end, fds_[1] the peer's.
class SyslogSocketWrite : public testing::Test {
protected:
    void SetUp() override {
        // A stream keeps no message boundaries, so the length at the front of a frame is what
        // separates it from the next.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        gWritev = {};
        setZone("UTC");
    }
    // Also called by tests that need a fresh pair for each row; SetUp then overwrites the old
    // numbers in fds_.
    void TearDown() override {
        gWritev = {};
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }

    int writer() const { return fds_[0]; }
    void closePeer() {
        close(fds_[1]);
        // Keeps TearDown from closing the number a second time, when it might belong to another
        // descriptor.
        fds_[1] = -1;
    }

    // What the peer has received so far.
    std::string received() const {
        std::string data;
        char buffer[65536];
        ssize_t got;
        // MSG_DONTWAIT ends the loop when the buffer is empty instead of blocking. This suits
        // frames written in full before the call, small enough for the socket to hold.
        while ((got = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            data.append(buffer, static_cast<size_t>(got));
        return data;
    }

    // Writes message while a thread reads everything until the writer shuts
    // its side down (the call itself never does).
    std::string writeWhileReading(const Message &message, int &result) {
        std::string data;
        // Without a reader running alongside, a frame larger than the socket's buffer would block
        // the writer forever.
        std::thread reader([&] {
            char buffer[4096];
            ssize_t got;
            while ((got = read(fds_[1], buffer, sizeof buffer)) > 0)
                data.append(buffer, static_cast<size_t>(got));
        });
        const SyslogXferMessage record = message.record();
        result = KOVASyslogSocketWrite(writer(), &record);
        // Gives the reader its end of file; without it join would never return. The pair cannot
        // carry another message afterwards.
        shutdown(writer(), SHUT_WR);
        reader.join();
        return data;
    }

    int fds_[2] = {-1, -1};
};

// The count is in bytes and leaves itself out. The 17-byte body "<14>- - FtpGate: " becomes "17
// <14>- - FtpGate: ", 20 bytes in all.
std::string framed(const std::string &body) { return std::to_string(body.size()) + " " + body; }

// Replaces each "PID" with the calling process's id. The loop ends because digits never form a new
// "PID"; a text holding those letters would be changed as well.
std::string withPid(std::string text) {
    const std::string pid = std::to_string(getpid());
    for (size_t at; (at = text.find("PID")) != std::string::npos;)
        text.replace(at, 3, pid);
    return text;
}

TEST_F(SyslogSocketWrite, FramesOneMessage) {
    // The longest host and tag that are still sent; the rows with one more character expect "-"
    // instead.
    const std::string h255(255, 'h'), a48(48, 'a');
    const std::string ts = "2024-03-05T07:08:09";
    // The PRI here is four characters long, so substr(4) leaves the rest for rows with another
    // PRI, such as 23 * 8 + 7 = 191.
    const std::string ietf = "<14>1 " + ts + "Z nas FtpGate PID - ";
    const std::string sd = "[xfer@1 user=\"u\"]";
    const std::string text = "upload /share/a b.txt";
    // Changes the default message and returns it by value, so the table owns its strings.
    const auto with = [](auto change) {
        Message m;
        change(m);
        return m;
    };
    const struct {
        const char *name;
        // POSIX zones count westward: "<+0130>-1:30" is one and a half hours east of UTC and shows
        // as +01:30.
        const char *zone;
        Message message;
        // Without the length, and with PID as a placeholder. An unfit time becomes "-" in the IETF
        // form, while the traditional form sends it as given.
        std::string body;
    } cases[] = {
        {"ietf", "UTC", {}, ietf + sd + " " + text},
        {"offset east",
         "<+0130>-1:30",
         {},
         "<14>1 " + ts + "+01:30 nas FtpGate PID - " + sd + " " + text},
        {"offset west",
         "<-0530>5:30",
         {},
         "<14>1 " + ts + "-05:30 nas FtpGate PID - " + sd + " " + text},
        {"null SD", "UTC", with([](Message &m) { m.structuredData = {}; }), ietf + "- " + text},
        {"empty SD", "UTC", with([](Message &m) { m.structuredData = ""; }), ietf + "- " + text},
        {"null text", "UTC", with([](Message &m) { m.message = {}; }), ietf + sd + " "},
        {"newline stays inside", "UTC", with([](Message &m) { m.message = "a\n<14>forged\n"; }),
         ietf + sd + " a\n<14>forged\n"},
        {"PRI bounds high", "UTC", with([](Message &m) { m.facility = 23, m.severity = 7; }),
         "<191>" + ietf.substr(4) + sd + " " + text},
        {"PRI bounds low", "UTC", with([](Message &m) { m.facility = 0, m.severity = 0; }),
         "<0>" + ietf.substr(4) + sd + " " + text},
        {"PRI with an inner zero", "UTC", with([](Message &m) { m.facility = 13, m.severity = 0; }),
         "<104>" + ietf.substr(4) + sd + " " + text},
        {"PRI of two digits", "UTC", with([](Message &m) { m.facility = 12, m.severity = 3; }),
         "<99>" + ietf.substr(4) + sd + " " + text},
        {"time with a space", "UTC", with([](Message &m) { m.timestamp = "2024-03-05 07:08:09"; }),
         "<14>1 - nas FtpGate PID - " + sd + " " + text},
        {"time with zone", "UTC", with([&](Message &m) { m.timestamp = ts + "Z"; }),
         "<14>1 - nas FtpGate PID - " + sd + " " + text},
        {"time cut short", "UTC", with([](Message &m) { m.timestamp = "2024-03-05T07:08"; }),
         "<14>1 - nas FtpGate PID - " + sd + " " + text},
        {"time with a letter in a field", "UTC",
         with([](Message &m) { m.timestamp = "2024-03-0xT07:08:09"; }),
         "<14>1 - nas FtpGate PID - " + sd + " " + text},
        {"null time", "UTC", with([](Message &m) { m.timestamp = {}; }),
         "<14>1 - nas FtpGate PID - " + sd + " " + text},
        {"host 255", "UTC", with([&](Message &m) { m.hostname = h255; }),
         "<14>1 " + ts + "Z " + h255 + " FtpGate PID - " + sd + " " + text},
        {"host 256", "UTC", with([&](Message &m) { m.hostname = h255 + "h"; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"host with space", "UTC", with([](Message &m) { m.hostname = "my nas"; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"host DEL", "UTC", with([](Message &m) { m.hostname = "nas\x7f"; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"host UTF-8", "UTC", with([](Message &m) { m.hostname = "n\xc3\xa4s"; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"host empty", "UTC", with([](Message &m) { m.hostname = ""; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"host null", "UTC", with([](Message &m) { m.hostname = {}; }),
         "<14>1 " + ts + "Z - FtpGate PID - " + sd + " " + text},
        {"tag 48", "UTC", with([&](Message &m) { m.tag = a48; }),
         "<14>1 " + ts + "Z nas " + a48 + " PID - " + sd + " " + text},
        {"tag 49", "UTC", with([&](Message &m) { m.tag = a48 + "a"; }),
         "<14>1 " + ts + "Z nas - PID - " + sd + " " + text},
        {"tag null", "UTC", with([](Message &m) { m.tag = {}; }),
         "<14>1 " + ts + "Z nas - PID - " + sd + " " + text},
        {"traditional", "<+0130>-1:30", with([](Message &m) { m.form = 1; }),
         "<14>" + ts + "+01:30 nas FtpGate: " + text},
        {"traditional UTC", "UTC", with([](Message &m) { m.form = 1; }),
         "<14>" + ts + "Z nas FtpGate: " + text},
        {"form 0 is traditional", "UTC", with([](Message &m) { m.form = 0; }),
         "<14>" + ts + "Z nas FtpGate: " + text},
        {"form 3 is traditional", "UTC", with([](Message &m) { m.form = 3; }),
         "<14>" + ts + "Z nas FtpGate: " + text},
        {"traditional, other time", "UTC",
         with([](Message &m) { m.form = 1, m.timestamp = "Mar  5 07:08:09"; }),
         "<14>Mar  5 07:08:09 nas FtpGate: " + text},
        {"traditional, null time and texts", "UTC",
         with([](Message &m) { m.form = 1, m.timestamp = {}, m.hostname = {}, m.message = {}; }),
         "<14>- - FtpGate: "},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        setZone(k.zone);
        // SetUp ran once for the whole table, so the count has to restart for each row.
        gWritev.calls = 0;
        const SyslogXferMessage record = k.message.record();
        const int result = KOVASyslogSocketWrite(writer(), &record);
        const std::string expected = framed(withPid(k.body));
        // Reading also empties the socket for the next row.
        EXPECT_EQ(received(), expected);
        // The result includes the length prefix, not just the body.
        EXPECT_EQ(result, static_cast<int>(expected.size()));
        EXPECT_EQ(gWritev.calls, 1);
    }
}

TEST_F(SyslogSocketWrite, RejectsBadArgumentsWritingNothing) {
    const auto with = [](auto change) {
        Message m;
        change(m);
        return m.record();
    };
    const struct {
        const char *name;
        int fd;
        // Without a value, the call is given a null record.
        std::optional<SyslogXferMessage> record;
    } cases[] = {
        {"fd -1", -1, Message().record()},
        {"null message", writer(), std::nullopt},
        {"facility -1", writer(), with([](Message &m) { m.facility = -1; })},
        {"facility 24", writer(), with([](Message &m) { m.facility = 24; })},
        {"severity -1", writer(), with([](Message &m) { m.severity = -1; })},
        {"severity 8", writer(), with([](Message &m) { m.severity = 8; })},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Shows that EINVAL comes from this call and not from the row before.
        errno = 0;
        EXPECT_EQ(KOVASyslogSocketWrite(k.fd, k.record ? &*k.record : nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Nothing resets the count inside the loop, so this covers all the rows.
    EXPECT_EQ(gWritev.calls, 0);
    EXPECT_EQ(received(), "");
}

int gSigpipes = 0;
void countSigpipe(int) { ++gSigpipes; }

TEST_F(SyslogSocketWrite, ClosedPeerFailsWithSigpipeAndLeavesFdOpen) {
    struct sigaction count = {}, previous = {};
    // The default action of SIGPIPE would end the test program; the handler lets the call return
    // and be checked.
    count.sa_handler = countSigpipe;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &count, &previous), 0);
    closePeer();
    gSigpipes = 0;
    const Message message;  // the record points into it
    const SyslogXferMessage record = message.record();
    errno = 0;
    const int result = KOVASyslogSocketWrite(writer(), &record);
    // Saved at once, because restoring the handler could change errno.
    const int error = errno;
    sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EPIPE);
    // One signal means the writer neither suppressed SIGPIPE nor tried again after EPIPE.
    EXPECT_EQ(gSigpipes, 1);
    // F_GETFD fails on a closed descriptor, so this shows the writer left it open.
    EXPECT_NE(fcntl(writer(), F_GETFD), -1);
}

// The frame leaves as one piece while the structured data and the text fit
// in the writer's 3 KiB together; past that they go as pieces of their own.
TEST_F(SyslogSocketWrite, SendsTheFrameInOnePieceWhileTheTextsFit) {
    constexpr size_t kCopyRoom = 3072;
    const std::string head = "[big@1 x=\"", tail = "\"]";
    const struct {
        const char *name;
        // Length of the whole element with its 12 bytes of head and tail: 2000 means 1988 times
        // 's'. A value below 12 would wrap around.
        size_t sdSize;
        size_t textSize;
        // 2000 + 1072 fills the 3072 bytes exactly and stays one piece; a text of 1073 goes
        // separately and makes two.
        int pieces;
    } cases[] = {
        {"small", 40, 30, 1},
        {"both just fit", 2000, kCopyRoom - 2000, 1},
        {"text one byte over", 2000, kCopyRoom - 2000 + 1, 2},
        {"structured data over alone", kCopyRoom + 1, 10, 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The row before shut down its writing end, so each row needs a new pair, and cleared
        // counts with it.
        TearDown();
        SetUp();
        Message message;
        message.structuredData =
            head + std::string(k.sdSize - head.size() - tail.size(), 's') + tail;
        message.message = std::string(k.textSize, 't');
        int result = 0;
        const std::string data = writeWhileReading(message, result);
        const std::string expected =
            framed(withPid("<14>1 2024-03-05T07:08:09Z nas FtpGate PID - ") +
                   *message.structuredData + " " + *message.message);
        // Comparing inside EXPECT_TRUE keeps a failure from printing kilobytes of text.
        EXPECT_TRUE(data == expected)
            << data.size() << " bytes, " << expected.size() << " expected";
        EXPECT_EQ(result, static_cast<int>(expected.size()));
        EXPECT_EQ(gWritev.calls, 1);
        EXPECT_EQ(gWritev.firstPieces, k.pieces);
    }
}

// The pid is kept between messages, and a child of fork shows its own.
TEST_F(SyslogSocketWrite, ProcIdIsTheChildsOwnPidAfterAFork) {
    const Message message;
    const SyslogXferMessage record = message.record();
    // Takes the pid as an argument because the parent must also build the child's frame; withPid
    // would insert the parent's.
    const auto frameOf = [&](pid_t pid) {
        return framed("<14>1 2024-03-05T07:08:09Z nas FtpGate " + std::to_string(pid) + " - " +
                      *message.structuredData + " " + *message.message);
    };
    // Makes the writer keep the parent's pid before the fork, so that the child starts with a
    // stale one.
    ASSERT_GT(KOVASyslogSocketWrite(writer(), &record), 0);
    EXPECT_EQ(received(), frameOf(getpid()));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the parent; the exit code
    // carries the outcome.
    if (child == 0)
        _exit(KOVASyslogSocketWrite(writer(), &record) > 0 ? 0 : 1);
    int status = 0;
    // The child must have finished before the read below, as received does not wait for data.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received(), frameOf(child));

    ASSERT_GT(KOVASyslogSocketWrite(writer(), &record), 0);
    EXPECT_EQ(received(), frameOf(getpid()));
}

TEST_F(SyslogSocketWrite, WritesAllOfALargeMessageDespiteShortWrites) {
    const struct {
        const char *name;
        size_t maxBytes;
        // Counts the filler alone here; the element is 12 bytes longer.
        size_t sdSize;
    } cases[] = {
        {"one byte per call", 1, 40},
        {"odd pieces", 4093, 200 * 1024},
        {"as the kernel takes it", 0, 200 * 1024},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        std::string sd = "[big@1 x=\"";
        sd += std::string(k.sdSize, 's') + "\"]";
        Message message;
        message.structuredData = sd;
        message.message = "tail";
        // Must follow SetUp, which clears gWritev.
        gWritev.maxBytes = k.maxBytes;
        gWritev.interruptFirst = true;
        int result = 0;
        const std::string data = writeWhileReading(message, result);
        const std::string expected =
            framed(withPid("<14>1 2024-03-05T07:08:09Z nas FtpGate PID - ") + sd + " tail");
        EXPECT_EQ(result, static_cast<int>(expected.size()));
        EXPECT_TRUE(data == expected)
            << data.size() << " bytes, " << expected.size() << " expected";
        // One interrupted call plus the size divided by the limit, rounded down: about 204,870
        // bytes at 4093 each gives at least 1 + 50 calls.
        if (k.maxBytes > 0)
            EXPECT_GE(static_cast<size_t>(gWritev.calls), 1 + expected.size() / k.maxBytes);
        EXPECT_NE(fcntl(writer(), F_GETFD), -1);
    }
}

}  // namespace
