// kovalogd: the development log daemon. Receives the transfer records the
// library sends and, optionally, its syslog messages and the diagnostics of
// the programs run under kovaroot, and keeps every one of them in an SQLite
// database.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "background.h"
#include "common/fixed_path_names.h"
#include "dev_log_receiver.h"
#include "diagnostics.h"
#include "hand_off_queue.h"
#include "memory_limits.h"
#include "pid_file.h"
#include "receiver.h"
#include "record_store.h"
#include "spill_file.h"
#include "store_schema.h"
#include "unix_socket_binding.h"
#include "writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The kernel queues at most net.unix.max_dgram_qlen datagrams whatever the
// buffer; a large one still keeps long records from waiting on memory.
constexpr int kReceiveBuffer = 8 << 20;

// The command line overwrites these defaults. An empty syslogSocket or devLog leaves that socket
// unopened, and an empty pidFile writes no file.
struct Options {
    std::string socket = kovalog::kLogDaemonPath;
    std::string syslogSocket;
    std::string devLog;
    std::string database = kovalogd::kDefaultDatabase;
    std::string pidFile;
    bool foreground = false;
};

void enlargeReceiveBuffer(int fd) {
    // The forced size needs CAP_NET_ADMIN; else up to net.core.rmem_max.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
}

// Frames and batches of a megabyte come and go: allocated apart from the
// heap (a fixed threshold, not glibc's rising one), they go back to the
// system when freed, and the daemon shrinks back after a flood.
void returnLargeBlocksWhenFreed() {
    // A block of 128 KiB or more gets a mapping of its own, so freeing it unmaps it even when
    // smaller blocks allocated later are still in use.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // What stays on the heap goes back once more than 1 MiB lies free at its top.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

// Call it after the writer thread is joined, when the counts are final. With 10 stored, 3 spilled
// and 1 lost it says 10 records stored, 4 received and not stored: 3 written to the spill file, 1
// lost.
std::string stopReport(const kovalogd::Writer &writer, const std::string &spillPath) {
    std::string report = fmt::format("stopped, {} records stored", writer.stored());
    const uint64_t notStored = writer.spilled() + writer.lost();
    if (notStored == 0)
        return report;
    report += fmt::format(", {} received and not stored: {} written to {}", notStored,
                          writer.spilled(), spillPath);
    if (writer.lost() > 0)
        report += fmt::format(", {} lost (no room there either)", writer.lost());
    return report;
}

int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any thread starts, so that every thread inherits it and
    // only the signalfd sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Non-blocking, so that a read without a pending signal returns at once. The caller owns the
    // descriptor.
    const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        throw kovalogd::StartError(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

int serve(const Options &options) {
    using namespace kovalogd;
    // First made, last gone: once the file is gone, the daemon is done.
    PidFile pidFile;
    BoundSocket transfers(options.socket, SOCK_DGRAM);
    enlargeReceiveBuffer(transfers.fd());
    std::optional<BoundSocket> syslog;
    if (!options.syslogSocket.empty())
        syslog.emplace(options.syslogSocket, SOCK_STREAM);
    std::optional<BoundSocket> devLog;
    if (!options.devLog.empty())
        devLog.emplace(options.devLog, SOCK_DGRAM);

    if (!options.foreground)
        enterBackground();
    pidFile.create(options.pidFile);
    // The room for the spill first: a disk without it gets no database.
    SpillFile spill(spillPathOf(options.database));
    RecordStore store(options.database);
    const int stopFd = stopSignals();

    HandOffQueue queue;
    Writer writer(store, queue, spill, options.foreground);
    std::atomic<bool> stored{true};
    std::thread writing([&] { stored = writer.run(); });

    std::optional<DevLogReceiver> diagnostics;
    if (devLog)
        diagnostics.emplace(devLog->fd(), queue);

    if (options.foreground) {
        fmt::print(stderr, "kovalogd: ready: transfer records on {}{}{}, database {}\n",
                   options.socket, syslog ? ", syslog on " + options.syslogSocket : "",
                   devLog ? ", diagnostics on " + options.devLog : "", options.database);
    } else {
        reportReady();
    }

    Receiver receiver(transfers.fd(), syslog ? syslog->fd() : -1, stopFd, queue);
    try {
        receiver.run();
        transfers.close();
    } catch (...) {
        diagnostics.reset();
        queue.close();
        writing.join();
        throw;
    }
    diagnostics.reset();
    // Later senders find nobody and write to their own file.
    devLog.reset();
    queue.close();
    writing.join();
    close(stopFd);
    if (!stored)
        complain(stopReport(writer, spill.path()));
    else if (options.foreground)
        fmt::print(stderr, "kovalogd: {}\n", stopReport(writer, spill.path()));
    return stored ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{
        "Receives libkovalog's transfer records (one datagram each) and, with\n"
        "--syslog-socket, its syslog messages, with --dev-log the diagnostics that\n"
        "programs under kovaroot send through syslog(), and stores every one in\n"
        "SQLite, parsed when it parses and always with its raw bytes and its sender\n"
        "(pid, uid and gid, as the kernel gives them).",
        "kovalogd"};
    app.add_option("--socket", options.socket, "Datagram socket for transfer records")
        ->capture_default_str();
    app.add_option("--syslog-socket", options.syslogSocket,
                   "Also listen for syslog (stream socket; RFC 6587 octet-counted or LF frames)");
    app.add_option("--dev-log", options.devLog,
                   "Also receive diagnostics here, as the machine's /dev/log does (datagram\n"
                   "socket; kovaroot sends the syslog() of the programs it runs to ROOT/dev/log)");
    app.add_option("--db", options.database, "SQLite database (created when missing)")
        ->capture_default_str();
    app.add_flag("--foreground", options.foreground,
                 "Stay attached to the terminal and print each record as it is stored");
    app.add_option("--pid-file", options.pidFile,
                   "Write the pid here; removed once everything is stored at the stop");
    app.footer(fmt::format(
        "A socket file nobody answers on (left by a killed daemon) is replaced; a live\n"
        "one is refused. Without --foreground kovalogd returns once it is ready to\n"
        "receive, and runs on in the background. SIGINT, SIGTERM or SIGHUP stop it\n"
        "after it has stored everything received.\n\n"
        "A record whose columns cannot be told apart (a tab inside a field, or cut by\n"
        "its sender) is stored raw with the problem \"ambiguous: ...\", its columns\n"
        "empty.\n\n"
        "While the database cannot store (a full disk, a read-only file system, a\n"
        "lock held for over a second), nothing is read, so that senders wait; storing\n"
        "is tried again after 0.1 s, doubling up to 10 s. What was received and is\n"
        "still not stored at the stop is appended to DB.spill (one line each:\n"
        "transfer|syslog|diagnostic, the Unix time it came, uid:gid:pid, its bytes\n"
        "with \\\\ \\t \\n \\xNN escapes; {} MiB of room reserved at the start, or\n"
        "kovalogd does not start), counted in the last message.\n\n"
        "Memory: {} syslog connections at most, fewer if the descriptor limit leaves\n"
        "fewer (a new one closes the one idle longest); a frame kept to {} MiB; {} MiB\n"
        "of unfinished frames in all (beyond, the connection idle longest is closed\n"
        "and what it sent is stored with a note); {} MiB received and waiting for the\n"
        "database (beyond, nothing is read until it catches up). Out of descriptors\n"
        "all the same, new connections wait in the listen backlog until one closes.\n\n"
        "Exit status: 0 stopped cleanly, 1 could not start or could not store\n"
        "everything, 2 wrong usage.",
        kovalogd::kSpillReserve >> 20, kovalogd::kMaxConnections, kovalogd::kMaxSyslogMessage >> 20,
        kovalogd::kMaxHeldByConnections >> 20, kovalogd::kMaxWaitingForStore >> 20));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    signal(SIGPIPE, SIG_IGN);
    returnLargeBlocksWhenFreed();
    try {
        return serve(options);
    } catch (const std::exception &e) {
        kovalogd::complain(e.what());
        return kExitFailure;
    }
}
