// The dev log daemon (kovalogd) stopped and started again many times while
// a host thread logs a steady stream of events: what the library said was
// handed over while a daemon was up is in the daemon's store, once; what it
// was asked while none was up failed.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;

// kovalogd in the foreground, as a child of the test.
class Kovalogd {
public:
    // The paths are fixed here, so each start() reopens the same database and the store adds up
    // over all restarts.
    explicit Kovalogd(const harness::TestRoot &root)
        : socket_(root.daemonSocketPath()),
          syslog_(root.syslogSocketPath()),
          db_(root.path() + "/kovalog.db"),
          log_(root.path() + "/kovalogd.log") {}
    ~Kovalogd() { stop(); }

    // Spawns the daemon, then polls its socket every 2 ms for up to 10 s. On a timeout it returns
    // false but pid_ stays set, so stop() still ends and reaps the child.
    bool start() {
        const char *argv[] = {KOVALOG_KOVALOGD,  "--socket",      socket_.c_str(),
                              "--syslog-socket", syslog_.c_str(), "--db",
                              db_.c_str(),       "--foreground",  nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // O_APPEND keeps the messages of earlier runs when the daemon is started again.
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr,
                                      const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            // posix_spawn leaves the pid unspecified on failure; -1 makes stop() do nothing.
            pid_ = -1;
            return false;
        }
        // Ready once its datagram socket takes a connection.
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
            if (accepts())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // SIGTERM: it stores everything it received, then exits 0.
    int stop() {
        // Makes a second stop(), such as the destructor's, harmless. It also keeps -1 away from
        // kill, where it would signal every process the test may signal.
        if (pid_ <= 0)
            return 0;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A signal arriving in the test can interrupt the wait; without the retry, status would be
        // read before the child was reaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // Death by a signal gives 128 plus its number, 137 for SIGKILL, so it can't be mistaken
        // for a clean exit of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &database() const { return db_; }
    const std::string &logPath() const { return log_; }

private:
    // Connecting a datagram socket sends nothing, so probing adds no record to the store. It fails
    // while no socket is bound at the path, even if a stale socket file is still there.
    bool accepts() const {
        const int fd = harness::sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        const bool ok =
            harness::sys::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        harness::sys::close(fd);
        return ok;
    }

    std::string socket_, syslog_, db_, log_;
    pid_t pid_ = -1;
};

// Returns the raw records in id order. A database that can't be opened or queried gives an empty
// list, which the test then sees as missing records.
std::vector<std::string> storedRecords(const std::string &database) {
    std::vector<std::string> raws;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return raws;
    }
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT raw FROM transfer_records ORDER BY id", -1, &statement,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, 0));
            // Built from pointer and byte count, so a zero byte inside a record doesn't cut it
            // short.
            raws.emplace_back(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
        }
    }
    // The statement has to go before the connection, since sqlite3_close refuses while one is
    // unfinalized. After a failed prepare it is null and this does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return raws;
}

// The daemon's state as the sender sees it around each call: 4k + Up while
// the k-th daemon runs, the others while one is starting, stopping or gone.
enum Phase { Starting = 0, Up = 1, Stopping = 2, Down = 3 };

// A call's index in the vector is also the number in its path and its size argument, which lets
// the check rebuild the record it should have left.
struct Call {
    int before, after;  // the state read before and after the call
    int result;
};

class DaemonRestarts : public harness::RootedTest {};

// One thread logs without pause while this one cycles the daemon through its phases. Only after
// the sender has been joined are its calls compared with the database.
TEST_F(DaemonRestarts, EventsHandedOverWhileUpAreStoredOnceAndCallsWhileDownFail) {
    const long restarts = reliability::envCount("KOVALOG_RESTARTS", 20);
    Kovalogd kovalogd(root);
    std::atomic<int> state{Starting};
    std::atomic<long> callsMade{0};
    std::atomic<bool> stopSending{false};
    std::vector<Call> calls;
    calls.reserve(1 << 16);

    std::thread sender([&] {
        for (long i = 0; !stopSending.load(); ++i) {
            // The number makes each record unique, so a record stored twice is a real duplicate
            // and not two equal calls.
            const std::string path = "/stream/e" + std::to_string(i);
            const int before = state.load();
            const int result = KOVALogXferLog("192.0.2.7", "stream", "upload",
                                              static_cast<uint64_t>(i), path.c_str(), 0, 4);
            calls.push_back({before, state.load(), result});
            callsMade.fetch_add(1);
            if (result != 0)
                std::this_thread::sleep_for(200us);  // no busy loop while down
            if (i % 512 == 0)
                harness::clearSyslog();
        }
    });
    // Gives up silently after 20 s; the minimum counts at the end of the test expose a sender that
    // got stuck.
    const auto waitForCalls = [&](long count) {
        const long target = callsMade.load() + count;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             callsMade.load() < target && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(100us);
    };

    bool started = true;
    for (long k = 0; k < restarts && started; ++k) {
        state.store(static_cast<int>(4 * k + Starting));
        started = kovalogd.start();
        // Up is set only after start() has returned, and Stopping before SIGTERM is sent. A call
        // that reads the same Up value on both sides therefore ran entirely against a ready
        // daemon.
        state.store(static_cast<int>(4 * k + Up));
        waitForCalls(40);
        state.store(static_cast<int>(4 * k + Stopping));
        EXPECT_EQ(kovalogd.stop(), 0);
        state.store(static_cast<int>(4 * k + Down));
        waitForCalls(5);
    }
    stopSending.store(true);
    // The vector has no lock, so it may be read only after the join. The join also has to precede
    // the ASSERT below, which returns from the test: destroying a joinable thread terminates the
    // process.
    sender.join();
    ASSERT_TRUE(started) << "kovalogd did not start; see " << kovalogd.logPath();

    std::map<std::string, int> stored;
    for (const auto &raw : storedRecords(kovalogd.database()))
        ++stored[raw];
    long mustBeStored = 0, mustFail = 0, missing = 0, succeededWhileDown = 0, duplicated = 0,
         failedButStored = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call &c = calls[i];
        const std::string record = harness::record(4, "192.0.2.7", "stream", "upload", i,
                                                   "/stream/e" + std::to_string(i), 0);
        const int times = stored.count(record) ? stored[record] : 0;
        if (times > 1)
            ++duplicated;
        // Checked before the phase filter, so it also covers calls made across a start or a stop:
        // whatever the timing, a reported failure must leave no record.
        if (c.result != 0 && times > 0)
            ++failedButStored;
        // The values include the cycle number, so a call lasting from one daemon's Up to the next
        // one's is skipped too: 4 * 2 + 1 = 9 differs from 4 * 3 + 1 = 13.
        if (c.before != c.after)
            continue;  // made across a start or a stop
        if (c.before % 4 == Up) {
            ++mustBeStored;
            if (c.result != 0 || times != 1)
                ++missing;
        } else if (c.before % 4 == Down) {
            ++mustFail;
            if (c.result != -1)
                ++succeededWhileDown;
        }
    }
    // The first call of each wait may have begun in the phase before.
    EXPECT_GE(mustBeStored, 39 * restarts);
    // With 20 restarts the minimums are 780 and 80, so the zero counts below can't pass merely
    // because few calls were classified.
    EXPECT_GE(mustFail, 4 * restarts);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(succeededWhileDown, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(failedButStored, 0);
    long storedTotal = 0;
    for (const auto &entry : stored)
        storedTotal += entry.second;
    // The loop above looks up only records rebuilt from calls; this total also counts rows that
    // match none of them.
    EXPECT_LE(storedTotal, static_cast<long>(calls.size()));
}

}  // namespace
