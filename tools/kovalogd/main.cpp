// kovalogd: the development log daemon. Receives the transfer records the
// library sends and, optionally, its syslog messages and the diagnostics of
// the programs run under kovaroot, and keeps every one of them in an SQLite
// database.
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
#include "dev_log_receiver.h"
#include "diagnostics.h"
#include "hand_off_queue.h"
#include "pid_file.h"
#include "receiver.h"
#include "record_store.h"
#include "store_schema.h"
#include "unix_socket_binding.h"
#include "writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The kernel queues at most net.unix.max_dgram_qlen datagrams whatever the
// buffer; a large one still keeps long records from waiting on memory.
constexpr int kReceiveBuffer = 8 << 20;

struct Options {
    std::string socket = "/var/run/kovalogd";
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

int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any thread starts, so that every thread inherits it and
    // only the signalfd sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw kovalogd::StartError(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

int serve(const Options &options) {
    using namespace kovalogd;
    // First made, last gone: once the file is gone, the daemon is done.
    PidFile pidFile;
    BoundSocket transfers(options.socket, SOCK_DGRAM);
    enlargeReceiveBuffer(transfers.fd());
    std::optional<BoundSocket> syslog;
    if (!options.syslogSocket.empty()) syslog.emplace(options.syslogSocket, SOCK_STREAM);
    std::optional<BoundSocket> devLog;
    if (!options.devLog.empty()) devLog.emplace(options.devLog, SOCK_DGRAM);

    if (!options.foreground) enterBackground();
    pidFile.create(options.pidFile);
    RecordStore store(options.database);
    const int stopFd = stopSignals();

    HandOffQueue queue;
    Writer writer(store, queue, options.foreground);
    std::atomic<bool> stored{true};
    std::thread writing([&] {
        if (!writer.run()) {
            stored = false;
            // The receiver stops as on a signal.
            kill(getpid(), SIGTERM);
        }
    });

    std::optional<DevLogReceiver> diagnostics;
    if (devLog) diagnostics.emplace(devLog->fd(), queue);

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
    } catch (...) {
        diagnostics.reset();
        queue.close();
        writing.join();
        throw;
    }
    diagnostics.reset();
    queue.close();
    writing.join();
    close(stopFd);
    if (options.foreground)
        fmt::print(stderr, "kovalogd: stopped, {} records stored\n", writer.stored());
    return stored ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    CLI::App app{"Receives libkovalog's transfer records (one datagram each) and, with\n"
                 "--syslog-socket, its syslog messages, with --dev-log the diagnostics that\n"
                 "programs under kovaroot send through syslog(), and stores every one in\n"
                 "SQLite, parsed when it parses and always with its raw bytes.",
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
    app.footer(
        "A socket file nobody answers on (left by a killed daemon) is replaced; a live\n"
        "one is refused. Without --foreground kovalogd returns once it is ready to\n"
        "receive, and runs on in the background. SIGINT, SIGTERM or SIGHUP stop it\n"
        "after it has stored everything received.\n\n"
        "Exit status: 0 stopped cleanly, 1 could not start or could not store,\n"
        "2 wrong usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    signal(SIGPIPE, SIG_IGN);
    try {
        return serve(options);
    } catch (const std::exception &e) {
        kovalogd::complain(e.what());
        return kExitFailure;
    }
}
