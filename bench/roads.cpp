/*
 * Pairs each logging call of the library with a floor, the least work that yields the same event,
 * so that the two can be timed against each other. startRoads has to run first: it writes the
 * configuration, starts the peers, connects the floors' sockets, composes the bytes the floors
 * send and fills the table that roads returns. A road's prepare step picks the configuration,
 * after which its library and floor functions take no arguments and work on the state filled at
 * set-up. A process split off from the one that did the set-up calls becomeWorkerProcess before it
 * runs roads, and stopRoads takes the set-up down. A checked call that fails ends the process, so
 * it cannot pass for a fast one.
 */
#include "roads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_root.h"
#include "kovacore.h"
#include "kovalog.h"
#include "kovasdk.h"
#include "peers.h"

namespace bench {

namespace {

// One event, the same for every road.
constexpr char kIp[] = "10.0.0.7";
constexpr char kUser[] = "alice";
constexpr char kEnabledEvent[] = "write";
constexpr char kDroppedEvent[] = "read";
constexpr char kPath[] = "/volume1/projects/2024/report-final.pdf";
constexpr std::uint64_t kSize = 1536000;  // "1.46 MB" in syslog
// These numbers open the daemon record: a WebDAV event starts with <4>, an SMB one with <5>.
constexpr int kWebDav = 4, kSmb = 5, kFtp = 1;
constexpr std::size_t kAclLength = 256;

// Not constant, so that no call's argument is folded away.
std::uint64_t gSize = kSize;
const char *gIp4 = kIp;
const char *gIp6 = "2001:db8::7";

// format becomes the server_format value: "bsd" for the form 1 roads, "ietf" for form 2. The whole
// text is under 100 bytes, so the single read in readClientConf takes all of it.
std::string clientConf(const char *format) {
    return std::string("# EventDepot client\nserver_host=127.0.0.1\nserver_format=") + format +
           "\nserver_port=514\n";
}

// write=1 and read=0 under SmbGate are what separate the enabled SMB road from the filtered one:
// kEnabledEvent is "write" and kDroppedEvent is "read".
constexpr char kLevelConf[] =
    "[SmbGate]\nwrite=1\nread=0\ndelete=1\nrename=1\nmkdir=1\nmove=1\ncopy=1\n"
    "[FtpGate]\nupload=1\ndownload=0\n";

// Borrowed from startRoads' caller: the root has to outlive every prepare step and every reopening
// of the floors' connections, as both go through this pointer.
const BenchRoot *gRoot;
std::unique_ptr<DatagramPeer> gDaemon;
std::unique_ptr<StreamPeer> gSyslog;
std::unique_ptr<DatagramPeer> gDevLog;
std::unique_ptr<DatagramPeer> gEquivalentLog;

// The floors' own connections: a cached datagram one as XferLogSend's, the
// FTP entry's pair, and a stream connection that a caller owns.
int gDaemonFd = -1;
int gFtpDaemonFd = -1;
int gFtpSyslogFd = -1;
int gCallerSyslogFd = -1;
int gEquivalentFd = -1;
sockaddr_un gSyslogAddress{};
struct sigaction gPipeAction {};
// The SmbGate section as a hash, loaded once in startRoads and freed in stopRoads. floorSmbDropped
// only looks it up, so loading is not part of its time.
KOLIBSzHash *gLevels = nullptr;

std::array<unsigned char, kAclLength> gAcl;
PermChgRecord gPermChange{};
XferLogPlugin gPermPlugin{};

// The bytes each floor writes: those the library writes for the same event.
std::string gRecordDav, gRecordSmb, gRecordFtp, gRecordPerm;
// The digit is the message form: 1 is SYSLOG_FORM_TRADITIONAL, 2 is SYSLOG_FORM_IETF. The time
// stamp inside is that of the set-up; the floors send the same bytes for the whole run.
std::string gFrameDav1, gFrameDav2, gFrameSmb1, gFrameFtp1;
std::string gMessageText, gHostname;
// Both hold bare pointers into gTimestamp, gHostname, gMessageText and gElement, so assigning to
// any of those strings calls for composing the messages again.
SyslogXferMessage gMessage1{}, gMessage2{};
std::string gTimestamp, gElement;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "kovalog_bench: %s failed (%s)\n", what, std::strerror(errno));
    std::exit(2);
}

// For the printed reason to fit, ok has to come straight from the call being checked, since fail
// reads errno.
void must(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

// The socket is left blocking: when a peer's queue is full, a floor's write waits instead of
// failing with EAGAIN, which must would turn into an exit.
int connectTo(int type, const sockaddr_un &address) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    must(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0, "connect");
    return fd;
}

sockaddr_un addressOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string record(int protocol, const char *event, const char *extra) {
    char text[12000];
    std::snprintf(text, sizeof text, "<%d>%s\t%s\t%s\t%llu\t%s\t%d%s", protocol, kIp, kUser, event,
                  static_cast<unsigned long long>(kSize), kPath, 0, extra);
    return text;
}

std::string base64(const unsigned char *data, std::size_t length) {
    // Four characters for each started group of three bytes, plus the terminating null: 256 bytes
    // give 258 / 3 * 4 + 1 = 345. The pop_back below drops the null and leaves 344.
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    must(KOLIBBase64SzEncodeFull(data, static_cast<int>(length), text.data(),
                                 static_cast<int>(text.size()), 0, 0) != 0,
         "KOLIBBase64SzEncodeFull");
    text.pop_back();
    return text;
}

// Fills both messages for one tag. Each call overwrites the strings the earlier messages point
// into, so a frame has to be taken with frameOf before the next call. gHostname must be set
// beforehand, and tag is kept as a pointer, which the string literals passed here allow.
void composeMessages(const char *tag) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    gTimestamp = stamp;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Event: %s, Path: %s, File/Folder: %s, Size: %s, User: %s, IP: %s", kEnabledEvent,
                  kPath, "File", "1.46 MB", kUser, kIp);
    gMessageText = text;
    char element[2048];
    std::snprintf(element, sizeof element,
                  "[kovalog@32473 kovatype=\"%s\" ip=\"%s\" luser=\"%s\" event=\"%s\" "
                  "isdir=\"File\" fsize=\"1.46 MB\" fname=\"%s\"]",
                  tag, kIp, kUser, kEnabledEvent, kPath);
    gElement = element;
    gMessage1 = {SYSLOG_FORM_TRADITIONAL, 1,      6, gTimestamp.c_str(), gHostname.c_str(), tag,
                 gMessageText.c_str(),    nullptr};
    // Form 2 differs only in its form field and in the structured data; the text, time stamp, host
    // and tag are shared with form 1.
    gMessage2 = gMessage1;
    gMessage2.form = SYSLOG_FORM_IETF;
    gMessage2.structuredData = gElement.c_str();
}

// The frame the platform writer puts on the wire for message.
std::string frameOf(const SyslogXferMessage &message) {
    // A private socket pair lets the library's writer produce the frame, so the floors send its
    // exact bytes without this code having to know the layout. The write is complete before the
    // read starts, so one read returns the whole frame.
    int pair[2];
    must(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    const int length = KOVASyslogSocketWrite(pair[0], &message);
    must(length > 0, "KOVASyslogSocketWrite");
    std::string frame(static_cast<std::size_t>(length), '\0');
    must(read(pair[1], frame.data(), frame.size()) == length, "read");
    close(pair[0]);
    close(pair[1]);
    return frame;
}

// An empty handler is enough: with SIGPIPE caught, a write to a closed connection returns EPIPE
// instead of killing the process.
void floorSigPipe(int) {}

// ---- floors: the system calls of each road, bare -------------------------

// XferLogSend's part: one write between two sigaction calls.
void bareDaemonWrite(int fd, const std::string &bytes) {
    struct sigaction previous;
    sigaction(SIGPIPE, &gPipeAction, &previous);
    must(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    sigaction(SIGPIPE, &previous, nullptr);
}

// The client configuration opened, checked to be a regular file, read and
// closed.
void readClientConf() {
    char buffer[4096];
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO, which the S_ISREG check
    // then refuses.
    const int fd = open(kClientConfPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    must(fd >= 0, "open");
    struct stat status;
    must(fstat(fd, &status) == 0 && S_ISREG(status.st_mode), "fstat");
    // An empty file counts as a failure, since the read has to return more than 0 bytes.
    must(read(fd, buffer, sizeof buffer) > 0, "read");
    close(fd);
}

// What composing a syslog message asks of the system: the configuration
// read, the time and the host name.
void bareComposeCalls() {
    readClientConf();
    // The result is not used; DoNotOptimize keeps the call from being dropped, so its cost stays
    // in the floor.
    benchmark::DoNotOptimize(time(nullptr));
    char host[256];
    must(gethostname(host, sizeof host) == 0, "gethostname");
}

// The platform writer's calls: the time (for the zone offset) and one
// writev of the frame.
void bareWriterCalls(int fd, const std::string &frame) {
    benchmark::DoNotOptimize(time(nullptr));
    // iovec has no const form; writev only reads from the buffer, so the cast changes nothing in
    // the frame.
    iovec piece{const_cast<char *>(frame.data()), frame.size()};
    must(writev(fd, &piece, 1) == static_cast<ssize_t>(frame.size()), "writev");
}

// SyslogSend's connection per event in its plain form: a blocking socket,
// connected, one frame, shut down and closed.
void bareSyslogConnection(const std::string &frame) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    // Needs gSyslogAddress, which startRoads fills before any road runs.
    must(connect(fd, reinterpret_cast<const sockaddr *>(&gSyslogAddress), sizeof gSyslogAddress) ==
             0,
         "connect");
    bareWriterCalls(fd, frame);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// The same with the mends done by system calls, as the library did them
// before they cost none on its usual path: the send time-out set on a
// blocking socket, and SIGPIPE blocked for the thread around the write.
void mendedSyslogConnection(const std::string &frame) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    // Splits milliseconds into seconds and microseconds: 1500 would become 1 and 500000. It is set
    // before the connect because on Linux the send time-out also bounds a connect that waits on a
    // full backlog.
    const timeval timeout{KOVALOG_SYSLOG_SEND_TIMEOUT_MS / 1000,
                          KOVALOG_SYSLOG_SEND_TIMEOUT_MS % 1000 * 1000};
    must(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0, "setsockopt");
    must(connect(fd, reinterpret_cast<const sockaddr *>(&gSyslogAddress), sizeof gSyslogAddress) ==
             0,
         "connect");
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The earlier mask is saved and put back after the write, so a thread that already blocked
    // SIGPIPE keeps it blocked.
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    bareWriterCalls(fd, frame);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// The strings are template arguments so that each instance is a plain function without parameters,
// as the road table needs. They are bound by reference: the table can be constant although
// startRoads fills the strings later.
template <const std::string &record, const std::string &frame>
void floorLogged() {
    bareDaemonWrite(gDaemonFd, record);
    bareComposeCalls();
    bareSyslogConnection(frame);
}

template <const std::string &record, const std::string &frame>
void mendedLogged() {
    bareDaemonWrite(gDaemonFd, record);
    bareComposeCalls();
    mendedSyslogConnection(frame);
}

// The level filter's work: one hash lookup and one comparison.
void floorSmbDropped() {
    // An event missing from the section gives no value and is treated like one set to 0.
    const char *level = KOLIBSzHashGetValue(gLevels, kDroppedEvent);
    benchmark::DoNotOptimize(level != nullptr && std::strcmp(level, "1") == 0);
}

// Both writes go over connections that stay open and share a single pair of sigaction calls,
// unlike floorLogged, which connects to syslog for each event.
void floorFtp() {
    struct sigaction previous;
    sigaction(SIGPIPE, &gPipeAction, &previous);
    must(write(gFtpDaemonFd, gRecordFtp.data(), gRecordFtp.size()) ==
             static_cast<ssize_t>(gRecordFtp.size()),
         "write");
    bareComposeCalls();
    bareWriterCalls(gFtpSyslogFd, gFrameFtp1);
    sigaction(SIGPIPE, &previous, nullptr);
}

void floorSyslogSendByFd() {
    bareComposeCalls();
    bareWriterCalls(gCallerSyslogFd, gFrameDav1);
}

void floorConvertFileSize() {
    char text[32];
    // 1536000 / 1048576 is 1.4648, printed as "1.46 MB". Reading gSize instead of kSize keeps the
    // compiler from working this out beforehand.
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(gSize) / (1024 * 1024));
    benchmark::DoNotOptimize(text);
}

// IsValidIP reads the texts itself: the floors are the C library calls it
// replaces.
void floorIsValidIp6() {
    unsigned char address[16];
    // The IPv4 attempt fails on the colons and is timed on purpose: a check that accepts both
    // families has to make it before trying IPv6. 16 bytes hold an address of either.
    benchmark::DoNotOptimize(inet_pton(AF_INET, gIp6, address));
    benchmark::DoNotOptimize(inet_pton(AF_INET6, gIp6, address));
}

void floorIsValidIp4() {
    unsigned char address[16];
    benchmark::DoNotOptimize(inet_pton(AF_INET, gIp4, address));
}

void floorKeyValue() { readClientConf(); }

void floorSocketWrite1() { bareWriterCalls(gCallerSyslogFd, gFrameDav1); }
void floorSocketWrite2() { bareWriterCalls(gCallerSyslogFd, gFrameDav2); }

// The bare datagram write of the record, beside the peers a user would pick.
void floorBareWrite() {
    must(write(gDaemonFd, gRecordDav.data(), gRecordDav.size()) ==
             static_cast<ssize_t>(gRecordDav.size()),
         "write");
}

// ---- the library's roads -------------------------------------------------

void expectZero(int result, const char *what) {
    if (result != 0) {
        std::fprintf(stderr, "kovalog_bench: %s gave %d\n", what, result);
        std::exit(2);
    }
}

void libraryXferLog1() {
    expectZero(KOVALogXferLog(kIp, kUser, kEnabledEvent, gSize, kPath, 0, kWebDav),
               "KOVALogXferLog");
}

void libraryXferLog2() {
    expectZero(KOVALogWebDAVXferLog(kIp, kUser, kEnabledEvent, gSize, kPath, 0),
               "KOVALogWebDAVXferLog");
}

void librarySmbEnabled() {
    expectZero(KOVALogSMBXferLog(kIp, kUser, kEnabledEvent, gSize, kPath, 0), "KOVALogSMBXferLog");
}

void librarySmbDropped() {
    // A filtered event has to return 0 as well: being dropped by the level is not an error.
    expectZero(KOVALogSMBXferLog(kIp, kUser, kDroppedEvent, gSize, kPath, 0), "KOVALogSMBXferLog");
}

// The plugin's payload points to gPermChange, which in turn points to gAcl; all three are globals,
// so the pointers hold for the whole run.
void libraryPermChg() { expectZero(KOVALogSMBPermChgLog(&gPermPlugin), "KOVALogSMBPermChgLog"); }

void libraryFtp() {
    expectZero(KOVALogFTPXferLog(kIp, kUser, kEnabledEvent, gSize, kPath, 0, 0),
               "KOVALogFTPXferLog");
}

void librarySyslogSendByFd() {
    expectZero(SyslogSendByFd(gCallerSyslogFd, kIp, kUser, kEnabledEvent, gSize, kPath, 0, kWebDav),
               "SyslogSendByFd");
}

void libraryConvertFileSize() {
    char text[32];
    ConvertFileSize(static_cast<int64_t>(gSize), text, sizeof text);
    benchmark::DoNotOptimize(text);
}

void libraryIsValidIp6() { benchmark::DoNotOptimize(IsValidIP(gIp6)); }
void libraryIsValidIp4() { benchmark::DoNotOptimize(IsValidIP(gIp4)); }

void libraryKeyValue() {
    char value[1024];
    // A result of 0 or less ends the run, so the key has to be in the file that prepareForm1
    // wrote.
    must(KOLIBFileGetKeyValue(kClientConfPath, "server_format", value, sizeof value, 0) > 0,
         "KOLIBFileGetKeyValue");
}

void librarySocketWrite1() {
    // Sends the DavGate message, the last one composed in startRoads, which is why its floor
    // writes gFrameDav1.
    must(KOVASyslogSocketWrite(gCallerSyslogFd, &gMessage1) > 0, "KOVASyslogSocketWrite");
}

void librarySocketWrite2() {
    must(KOVASyslogSocketWrite(gCallerSyslogFd, &gMessage2) > 0, "KOVASyslogSocketWrite");
}

// The "%s" keeps a percent sign in the message from being read as a conversion.
void referenceGlibcSyslog() { syslog(LOG_INFO, "%s", gMessageText.c_str()); }

// What glibc's syslog() does for one message, on a socket we can name: the
// time, the traditional header, one send on a connected datagram socket.
void referenceSyslogEquivalent() {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%h %e %T", &local);
    char message[2048];
    // LOG_USER | LOG_INFO is 8 + 6, so the message starts with <14>. Time stamp and text are
    // formatted on every call, since syslog() does that work too.
    const int length = std::snprintf(message, sizeof message, "<%d>%s %s: %s", LOG_USER | LOG_INFO,
                                     stamp, "kovalog_bench", gMessageText.c_str());
    must(send(gEquivalentFd, message, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length,
         "send");
}

// ---- configuration per road ----------------------------------------------

void prepareNothing() {}
// The file is read anew for each event, so rewriting it between roads is enough to switch the
// form.
void prepareForm1() { gRoot->writeFile(kClientConfPath, clientConf("bsd")); }
void prepareForm2() { gRoot->writeFile(kClientConfPath, clientConf("ietf")); }

// The last argument, 1, asks only for the connections, so that the timed calls, which pass 0, find
// them open. The configuration is written first so that it is in place when they are made.
void prepareFtp() {
    prepareForm1();
    expectZero(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1),
               "KOVALogFTPXferLog(connectOnly)");
}

constexpr char kLoggedFloor[] =
    "sigaction, write, sigaction; open/fstat/read/close; time; gethostname; socket, connect, time, "
    "writev, shutdown, close";
constexpr char kLoggedMends[] =
    "setsockopt(SO_SNDTIMEO) before the connect, sigmask before and after the writev";

// A road without a mended floor has null for both the function and its description; the two go
// together. The permission road reuses gFrameSmb1, as only its daemon record is longer. The socket
// write roads need no preparation because their messages are composed at set-up. In the two peer
// rows the library column holds a reference function instead.
constexpr Road kRoads[] = {
    {"KOVALogXferLog form 1", kLoggedFloor, 16, true, false, false, prepareForm1, libraryXferLog1,
     floorLogged<gRecordDav, gFrameDav1>, mendedLogged<gRecordDav, gFrameDav1>, kLoggedMends},
    {"KOVALogWebDAVXferLog form 2", "as form 1, with the form 2 frame", 16, true, false, true,
     prepareForm2, libraryXferLog2, floorLogged<gRecordDav, gFrameDav2>,
     mendedLogged<gRecordDav, gFrameDav2>, kLoggedMends},
    {"KOVALogSMBXferLog enabled", "as form 1", 16, true, false, true, prepareForm1,
     librarySmbEnabled, floorLogged<gRecordSmb, gFrameSmb1>, mendedLogged<gRecordSmb, gFrameSmb1>,
     kLoggedMends},
    {"KOVALogSMBXferLog filtered out", "one hash lookup and one comparison", 4096, false, false,
     false, prepareForm1, librarySmbDropped, floorSmbDropped, nullptr, nullptr},
    {"KOVALogSMBPermChgLog 256-byte ACL", "as form 1, with the permission record", 16, true, false,
     true, prepareForm1, libraryPermChg, floorLogged<gRecordPerm, gFrameSmb1>,
     mendedLogged<gRecordPerm, gFrameSmb1>, kLoggedMends},
    {"KOVALogFTPXferLog open connections",
     "sigaction, write; open/fstat/read/close; time; "
     "gethostname; time, writev; sigaction",
     32, true, false, true, prepareFtp, libraryFtp, floorFtp, nullptr, nullptr},
    {"SyslogSendByFd", "open/fstat/read/close; time; gethostname; time, writev", 32, true, false,
     false, prepareForm1, librarySyslogSendByFd, floorSyslogSendByFd, nullptr, nullptr},
    {"ConvertFileSize", "snprintf(\"%.2f MB\")", 4096, false, false, false, prepareNothing,
     libraryConvertFileSize, floorConvertFileSize, nullptr, nullptr},
    {"IsValidIP IPv6", "inet_pton AF_INET, AF_INET6 (replaced)", 4096, false, false, false,
     prepareNothing, libraryIsValidIp6, floorIsValidIp6, nullptr, nullptr},
    {"IsValidIP IPv4", "inet_pton AF_INET (replaced)", 4096, false, false, false, prepareNothing,
     libraryIsValidIp4, floorIsValidIp4, nullptr, nullptr},
    {"KOLIBFileGetKeyValue", "open, fstat, read, close", 64, true, false, false, prepareForm1,
     libraryKeyValue, floorKeyValue, nullptr, nullptr},
    {"KOVASyslogSocketWrite form 1", "time; one writev of the same bytes", 64, true, false, false,
     prepareNothing, librarySocketWrite1, floorSocketWrite1, nullptr, nullptr},
    {"KOVASyslogSocketWrite form 2", "time; one writev of the same bytes", 64, true, false, false,
     prepareNothing, librarySocketWrite2, floorSocketWrite2, nullptr, nullptr},
    {"glibc syslog() (peer)", "one bare datagram write of the record", 64, true, true, false,
     prepareNothing, referenceGlibcSyslog, floorBareWrite, nullptr, nullptr},
    {"syslog() equivalent (peer)", "one bare datagram write of the record", 64, true, true, false,
     prepareNothing, referenceSyslogEquivalent, floorBareWrite, nullptr, nullptr},
};

bool gDevLogReady = false;
// The rows of kRoads that can run here, copied by startRoads.
std::vector<Road> gActive;

// Through the redirector, as the library's own connections go.
void openFloorConnections() {
    // The address is the plain path, while the daemon peer is bound at root.under of it; the
    // redirector joins the two. The peers must already be bound, or these connects fail.
    const sockaddr_un daemonAddress = addressOf(kDaemonPath);
    gDaemonFd = connectTo(SOCK_DGRAM, daemonAddress);
    gFtpDaemonFd = connectTo(SOCK_DGRAM, daemonAddress);
    gFtpSyslogFd = connectTo(SOCK_STREAM, gSyslogAddress);
    gCallerSyslogFd = connectTo(SOCK_STREAM, gSyslogAddress);
    // Here both sides use the same full path below the root.
    gEquivalentFd = connectTo(SOCK_DGRAM, addressOf(gRoot->path() + "/equivalent-log"));
}

void closeFloorConnections() {
    // Each descriptor goes back to -1 after closing, so a second call skips it and cannot close a
    // number that has since been given to something else.
    for (int *fd : {&gDaemonFd, &gFtpDaemonFd, &gFtpSyslogFd, &gCallerSyslogFd, &gEquivalentFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

}  // namespace

// Called once per process: it appends to gActive without clearing it. The order matters: files and
// peers come before the connections, and the host name comes before the messages.
void startRoads(const BenchRoot &root, bool devLog, PeerThreads peerThreads) {
    gRoot = &root;
    root.writeFile(kLevelConfPath, kLevelConf);
    prepareForm1();
    gDaemon = std::make_unique<DatagramPeer>(root.under(kDaemonPath), peerThreads.daemon);
    gSyslog = std::make_unique<StreamPeer>(root.under(kSyslogPath), peerThreads.syslog);
    gEquivalentLog = std::make_unique<DatagramPeer>(root.path() + "/equivalent-log");
    if (devLog) {
        // DatagramPeer unlinks whatever stands at its path before binding, so devLog replaces an
        // existing /dev/log, and the peer's destructor removes it again.
        gDevLog = std::make_unique<DatagramPeer>("/dev/log");
        // LOG_NDELAY connects right away, so the peer has to be bound by now, and the first timed
        // syslog() does not pay for the connection.
        openlog("kovalog_bench", LOG_NDELAY, LOG_USER);
        gDevLogReady = true;
    }

    gSyslogAddress = addressOf(kSyslogPath);
    // Uses gSyslogAddress, set on the line before, and the peers started above.
    openFloorConnections();

    gPipeAction.sa_handler = floorSigPipe;
    sigemptyset(&gPipeAction.sa_mask);
    must(KOLIBFileGetSection(kLevelConfPath, "SmbGate", &gLevels) > 0, "KOLIBFileGetSection");

    // Wraps modulo 256: entry 7 is 270, stored as 14. As 37 is odd, the 256 entries take each byte
    // value once, which gives the encoder varied input.
    for (std::size_t i = 0; i < gAcl.size(); ++i)
        gAcl[i] = static_cast<unsigned char>(i * 37 + 11);
    gPermChange.ip = kIp;
    gPermChange.user = kUser;
    gPermChange.event = kEnabledEvent;
    gPermChange.path = kPath;
    gPermChange.acl = gAcl.data();
    gPermChange.isDir = 0;
    gPermChange.size = kSize;
    gPermChange.aclLength = kAclLength;
    gPermPlugin.payload = &gPermChange;

    // Zeroed and filled to one byte less than its size, so the name ends in a null even when it is
    // cut short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    gHostname = host;
    gRecordDav = record(kWebDav, kEnabledEvent, "");
    gRecordSmb = record(kSmb, kEnabledEvent, "");
    gRecordFtp = record(kFtp, kEnabledEvent, "");
    gRecordPerm = record(kSmb, kEnabledEvent, ("\t" + base64(gAcl.data(), gAcl.size())).c_str());
    composeMessages("SmbGate");
    gFrameSmb1 = frameOf(gMessage1);
    composeMessages("FtpGate");
    gFrameFtp1 = frameOf(gMessage1);
    // DavGate has to stay last: gMessage1 and gMessage2 keep what this call composes, and the
    // socket write roads compare them with the DavGate frames.
    composeMessages("DavGate");
    gFrameDav1 = frameOf(gMessage1);
    gFrameDav2 = frameOf(gMessage2);

    for (const Road &road : kRoads)
        // Without a /dev/log of our own, glibc's syslog() has nowhere to go.
        if (gDevLogReady || road.library != referenceGlibcSyslog)
            gActive.push_back(road);
}

// For a forked child. It connects anew so that it does not write into the parent's streams. The
// peers are released, not destroyed: their destructors would signal the stop event shared with the
// parent, join threads that do not exist here and unlink the sockets in use. The released pointers
// are null, so a later stopRoads leaves the peers alone.
void becomeWorkerProcess() {
    closeFloorConnections();
    openFloorConnections();
    // The peers' threads are the parent's: their objects are left alone.
    (void)gDaemon.release();
    (void)gSyslog.release();
    (void)gDevLog.release();
    (void)gEquivalentLog.release();
}

// The clients are closed before the peers go, so the peers are still reading when their
// connections end. Destroying a peer joins its threads and removes its socket file.
void stopRoads() {
    closeFloorConnections();
    if (gDevLogReady)
        closelog();
    KOLIBSzHashFree(gLevels);
    gLevels = nullptr;
    gDevLog.reset();
    gEquivalentLog.reset();
    gSyslog.reset();
    gDaemon.reset();
}

// Empty before startRoads. The span looks into gActive, so it is valid only as long as that vector
// does not change.
std::span<const Road> roads() { return gActive; }

}  // namespace bench
