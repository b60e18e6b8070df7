// A file server's services, as the fleet test runs them: several threads,
// each calling every entry of the library that forwards an event to syslog,
// in turn, with texts that make each event unique. Under kovaroot ROOT.
//   fleet_host ROOT EVENTS THREADS SECONDS OUTPUT
// It receives the transfer records itself (ROOT/var/run/kovalogd), paces the
// calls over SECONDS (0: as fast as they go), and writes to OUTPUT one JSON
// line per event that returned 0 without the library saying anything
// through syslog (a failed forwarding does); the others go to stderr.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovalog.h"

namespace {

// main binds the log daemon's socket, starts a reader that drains it, and splits the events among
// worker threads. In each turn runThread builds an event, clears this flag, makes one library call
// through callEntry and then looks at the flag, which the syslog functions below set on the thread
// that calls them. Being thread_local, it ties a message to the event in progress on that thread.
// Results collect in one Outcome per worker, and main reads them only after joining the workers,
// so they need no lock.
thread_local bool saidSomething = false;

// Uses up the argument list; va_end stays with the caller. A message longer than 1023 bytes is
// cut, but the flag is set all the same.
void noteDiagnostic(const char *format, va_list arguments) {
    saidSomething = true;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::fprintf(stderr, "fleet_host: the library said: %s\n", text);
}

}  // namespace

// The library's diagnostics, taken before kovaroot's: each marks the event
// of the calling thread as not surely forwarded.
extern "C" {
void syslog(int, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    noteDiagnostic(format, arguments);
    va_end(arguments);
}
void vsyslog(int, const char *format, va_list arguments) { noteDiagnostic(format, arguments); }
// glibc's fortified headers turn syslog calls into this name, with an extra flag argument. Without
// this definition and the next, messages from code built that way would not set saidSomething.
void __syslog_chk(int, int, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    noteDiagnostic(format, arguments);
    va_end(arguments);
}
void __vsyslog_chk(int, int, const char *format, va_list arguments) {
    noteDiagnostic(format, arguments);
}
}

namespace {

constexpr const char *kEvents[] = {"read", "write", "delete", "rename", "mkdir", "permission"};
constexpr int kUsers = 5;
// Indexed by turn % 6, like kEvents and kTransferProtocols, so the three arrays must keep six
// elements each. The last size, 3221225472, no longer fits a signed 32-bit integer.
constexpr uint64_t kSizes[] = {0, 512, 1024, 1536, 5u << 20, 3ull << 30};
constexpr int kTransferProtocols[] = {1, 3, 4, 5, 6, 7};
// Indexed by protocol number: 3 gives WebDesk and 5 gives SmbGate. Slots 0 and 2 are never looked
// up here and only keep the others in position.
constexpr const char *kTags[] = {"",        "FtpGate", "WebDesk", "WebDesk",
                                 "DavGate", "SmbGate", "AfpGate", "TftpGate"};

// Borrows its texts: they live in buffers of the current turn in runThread, so an Event must not
// outlast that turn.
struct Event {
    const char *ip, *user, *event, *path;
    uint64_t size;
    int isDir;
};

// Quotes and backslashes get a backslash, and control characters become six-character escapes, a
// newline for example u000a after the backslash. Bytes from 0x80 up pass unchanged; the cast to
// unsigned matters, since a signed 0xc3 is negative and would count as a control character.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Returns a connected stream socket that the caller must close, or -1 with nothing left open.
int connectSyslog(const std::string &root) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/var/run/syslog", root.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Reads the payload back as the Event that entry 4 put into its plugin. The protocol is fixed at 5
// to agree with that entry's tag.
int logThroughPlugin(void *payload) {
    const auto *e = static_cast<const Event *>(payload);
    return KOVALogXferLog(e->ip, e->user, e->event, e->size, e->path, e->isDir, 5);
}

// Calls entry number `entry` for e; the tag the message carries.
int callEntry(int entry, int turn, const Event &e, int &syslogFd, const std::string &root,
              const char *&tag) {
    // Only entries 0 to 2 take this protocol; the others have a fixed one, and their tag is chosen
    // to match.
    const int protocol = kTransferProtocols[turn % 6];
    switch (entry) {
    case 0:
        tag = kTags[protocol];
        return KOVALogXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir, protocol);
    case 1:
        tag = kTags[protocol];
        return SyslogSend(e.ip, e.user, e.event, e.size, e.path, e.isDir, protocol);
    case 2: {
        tag = kTags[protocol];
        // The connection is opened on first use and kept for the thread's later turns. If
        // connecting fails, -1 is passed on and the result of the call decides how the event
        // counts.
        if (syslogFd < 0)
            syslogFd = connectSyslog(root);
        const int result =
            SyslogSendByFd(syslogFd, e.ip, e.user, e.event, e.size, e.path, e.isDir, protocol);
        // A connection that failed once is given up, so this entry's next turn starts with a new
        // one.
        if (result != 0 && syslogFd >= 0) {
            close(syslogFd);
            syslogFd = -1;
        }
        return result;
    }
    case 3:
        tag = kTags[5];
        return KOVALogXferLogWithLevel(e.ip, e.user, e.event, e.size, e.path, e.isDir, 5);
    case 4: {
        tag = kTags[5];
        XferLogPlugin plugin{const_cast<Event *>(&e), nullptr, nullptr};
        return KOVALogXferLogWithPlugin(5, e.event, &plugin, logThroughPlugin);
    }
    case 5:
        tag = kTags[3];
        return KOVALogHUBFMXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir);
    case 6:
        tag = kTags[4];
        return KOVALogWebDAVXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir);
    case 7:
        tag = kTags[5];
        return KOVALogSMBXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir);
    case 8:
        tag = kTags[6];
        return KOVALogAFPXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir);
    case 9:
        tag = kTags[7];
        return KOVALogTFTPXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir);
    case 10: {
        tag = kTags[5];
        static const unsigned char acl[] = {1, 0, 4, 0x80, 0x14, 0, 0, 0};
        // The list is binary and contains zero bytes, so its length of 8 travels with the pointer.
        // The record and the plugin are locals, which is enough only for the duration of the call.
        PermChgRecord change{e.ip, e.user, e.event, e.path, acl, e.isDir, e.size, sizeof acl};
        XferLogPlugin plugin{&change, nullptr, nullptr};
        return KOVALogSMBPermChgLog(&plugin);
    }
    default:
        tag = kTags[1];
        return KOVALogFTPXferLog(e.ip, e.user, e.event, e.size, e.path, e.isDir, 0);
    }
}
// Must match the switch in callEntry, where entry 11 falls to the default. A smaller number leaves
// the last entries uncalled, a larger one sends the extra numbers to the default as well.
constexpr int kEntries = 12;

// Written by a single worker. An event that returned an error counts as failed even if the library
// also spoke; uncertain counts those that returned 0 with a message.
struct Outcome {
    std::string sent;
    long uncertain = 0, failed = 0;
};

void runThread(int thread, int events, double seconds, const std::string &root,
               const std::string &host, Outcome &outcome) {
    int syslogFd = -1;
    const auto start = std::chrono::steady_clock::now();
    for (int turn = 0; turn < events; ++turn) {
        // Due times are reckoned from the start and not from the previous turn, so slow calls do
        // not add up: with 120 events in 60 seconds, turn 10 is due at 5 seconds. A worker that is
        // late does not sleep until it has caught up.
        if (seconds > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::duration<double>(seconds * turn / events));
        // Threads start at different entries. As 12 is a multiple of 6, one thread always gives an
        // entry the same event name, size and protocol: thread 0 calls entry 0 at turns 0, 12 and
        // 24, each time with index 0. Thread 1 calls it at turn 11, with index 5, so the other
        // combinations come from running more threads.
        const int entry = (turn + thread) % kEntries;
        char ip[32], user[16], path[256];
        // Addresses repeat after 250 turns and users after 5. What tells events apart is the path,
        // which carries the thread and the turn.
        std::snprintf(ip, sizeof ip, "10.1.%d.%d", thread, turn % 250 + 1);
        std::snprintf(user, sizeof user, "user%d", turn % kUsers);
        // Every 50th path holds the characters that structured data escapes,
        // a space and a non-ASCII letter.
        std::snprintf(path, sizeof path, "/share/%s/t%d/%s%d-%d.dat", host.c_str(), thread,
                      turn % 50 == 7 ? "q\"u\\o]t\xc3\xa9 " : "", turn, entry);
        const Event e{ip, user, kEvents[turn % 6], path, kSizes[turn % 6], turn % 10 == 3};
        // Cleared right before the call, so that a message from an earlier turn is not charged to
        // this event.
        saidSomething = false;
        const char *tag = "";
        const int result = callEntry(entry, turn, e, syslogFd, root, tag);
        const std::string line = "{\"service\":" + jsonText(tag) + ",\"user\":" + jsonText(user) +
                                 ",\"event\":" + jsonText(e.event) + ",\"path\":" + jsonText(path) +
                                 "}\n";
        if (result != 0)
            ++outcome.failed;
        else if (saidSomething)
            ++outcome.uncertain;
        if (result != 0 || saidSomething)
            std::fprintf(stderr, "fleet_host: not surely forwarded (result %d): %s", result,
                         line.c_str());
        else
            outcome.sent += line;
    }
    if (syslogFd >= 0)
        close(syslogFd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: fleet_host ROOT EVENTS THREADS SECONDS OUTPUT\n");
        return 2;
    }
    const std::string root = argv[1];
    const int events = std::atoi(argv[2]), threads = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    // A write to a stream whose reader has gone then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
    gethostname(host, sizeof host - 1);

    // The log daemon's socket, read by a thread of ours until the end.
    const int daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/var/run/kovalogd", root.c_str());
    // A socket file left by an earlier run would make bind fail. Binding comes before the workers
    // start, so their first events already find the socket.
    unlink(address.sun_path);
    if (daemon < 0 || bind(daemon, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("fleet_host: bind the log daemon's socket");
        return 1;
    }
    std::atomic<bool> done{false};
    // The records are thrown away; reading them keeps the queue from filling up and blocking the
    // senders. The 100 ms poll lets the loop notice done, where a bare recv would wait forever
    // once the workers stop.
    std::thread reader([&] {
        std::vector<char> record(65536);
        pollfd waiting{daemon, POLLIN, 0};
        while (!done.load()) {
            if (poll(&waiting, 1, 100) > 0)
                (void)recv(daemon, record.data(), record.size(), 0);
        }
    });

    // Sized once, before any thread starts: each worker holds a reference to its element, and
    // growing the vector could move them.
    std::vector<Outcome> outcomes(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    // The first threads take the remainder: 10 events on 4 threads become 3, 3, 2 and 2.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(runThread, t, events / threads + (t < events % threads), seconds,
                             std::cref(root), std::string(host), std::ref(outcomes[t]));
    for (auto &worker : workers)
        worker.join();
    // Set only after the last worker has ended, so the socket is drained for as long as anyone
    // sends.
    done = true;
    reader.join();

    FILE *out = std::fopen(argv[5], "w");
    if (out == nullptr) {
        std::perror(argv[5]);
        return 1;
    }
    long uncertain = 0, failed = 0;
    for (const auto &outcome : outcomes) {
        std::fputs(outcome.sent.c_str(), out);
        uncertain += outcome.uncertain;
        failed += outcome.failed;
    }
    std::fclose(out);
    std::fprintf(stderr, "fleet_host: %ld calls failed, %ld said something\n", failed, uncertain);
    // Failed calls do not change the exit status. It is 1 when the socket or the output file
    // cannot be opened and 2 for wrong usage.
    return 0;
}
