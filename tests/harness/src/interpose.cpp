// libc interposers of the test program: fault injection, call counting and
// the guard that keeps a test from reaching the machine's fixed paths.
// They run inside malloc and inside signal-free but multi-threaded code:
// atomics and fixed tables only, no heap, no locks that could be re-entered.
#include "harness/faults.h"
#include "harness/sys.h"
#include "kovaroot/fixed_paths.h"
#include "kovaroot/path_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
// glibc's own entry points to its allocator. Binding to them by name avoids dlsym, which may
// itself allocate and so come back into the malloc below.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
// A sanitizer runtime (ASan, TSan) defines these: its own allocator, which
// must then see every block, or it would report (or crash on) blocks that
// libc's allocator gave out. Without one they stay null.
__attribute__((weak)) void *__interceptor_malloc(size_t);
__attribute__((weak)) void *__interceptor_calloc(size_t, size_t);
__attribute__((weak)) void *__interceptor_realloc(void *, size_t);
__attribute__((weak)) void __interceptor_free(void *);
}

// C linkage gives the definition the plain symbol name, and default visibility lets shared
// libraries bind to it. noinline keeps a frame of its own for each interposer, which WHO needs to
// read the return address of the real caller.
#define HARNESS_INTERPOSE extern "C" __attribute__((visibility("default"), noinline))

namespace harness {
namespace {

// ---- Next definitions --------------------------------------------------------

template <typename Fn>
Fn resolve(std::atomic<Fn> &slot, const char *name) {
    // The acquire load pairs with the release store below. Two threads may both find the slot
    // empty and both ask dlsym; they get the same address, so the second store changes nothing.
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        // RTLD_NEXT searches the objects after the one holding this code, so the lookup skips the
        // interposer itself and finds the definition it hides.
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (fn == nullptr) {
            static const char msg[] = "harness: dlsym(RTLD_NEXT) failed\n";
            // A raw system call, because write() is interposed here and realWrite() comes back
            // through resolve(), which would recurse if write were the symbol that failed.
            syscall(SYS_write, 2, msg, sizeof msg - 1);
            abort();
        }
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}
// Has to be the whole body of a function, since it declares a static slot and returns. The slot is
// constant-initialized, so it needs no run-time guard, and the name serves both as part of the
// slot's name and as the string given to dlsym.
#define REAL(name, type)                           \
    static std::atomic<type> slot_##name{nullptr}; \
    return resolve(slot_##name, #name)

// The path and address calls the guard shares with the redirector.
using namespace kovaroot::calls;
using SocketFn = int (*)(int, int, int);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using WritevFn = ssize_t (*)(int, const iovec *, int);
using CloseFn = int (*)(int);
using SigactionFn = int (*)(int, const struct sigaction *, struct sigaction *);
using GethostnameFn = int (*)(char *, size_t);
using TimeFn = time_t (*)(time_t *);
using ShutdownFn = int (*)(int, int);

// These accessors return the next definition. Calling through them skips the counting, the faults
// and the guard of the interposer with the same name.
SocketFn realSocket() { REAL(socket, SocketFn); }
ConnectFn realConnect() { REAL(connect, ConnectFn); }
ConnectFn realBind() { REAL(bind, ConnectFn); }
WriteFn realWrite() { REAL(write, WriteFn); }
WritevFn realWritev() { REAL(writev, WritevFn); }
CloseFn realClose() { REAL(close, CloseFn); }
SigactionFn realSigaction() { REAL(sigaction, SigactionFn); }
GethostnameFn realGethostname() { REAL(gethostname, GethostnameFn); }
TimeFn realTime() { REAL(time, TimeFn); }
ShutdownFn realShutdown() { REAL(shutdown, ShutdownFn); }
SendtoFn realSendto() { REAL(sendto, SendtoFn); }
SendmsgFn realSendmsg() { REAL(sendmsg, SendmsgFn); }
OpenFn realOpen() { REAL(open, OpenFn); }
OpenFn realOpen64() { REAL(open64, OpenFn); }
OpenatFn realOpenat() { REAL(openat, OpenatFn); }
OpenatFn realOpenat64() { REAL(openat64, OpenatFn); }
Open2Fn realOpen2() { REAL(__open_2, Open2Fn); }
Open2Fn realOpen64_2() { REAL(__open64_2, Open2Fn); }
Openat2Fn realOpenat2() { REAL(__openat_2, Openat2Fn); }
Openat2Fn realOpenat64_2() { REAL(__openat64_2, Openat2Fn); }
FopenFn realFopen() { REAL(fopen, FopenFn); }
FopenFn realFopen64() { REAL(fopen64, FopenFn); }
StatFn realStat() { REAL(stat, StatFn); }
StatFn realLstat() { REAL(lstat, StatFn); }
Stat64Fn realStat64() { REAL(stat64, Stat64Fn); }
Stat64Fn realLstat64() { REAL(lstat64, Stat64Fn); }
AccessFn realAccess() { REAL(access, AccessFn); }

// Formats into a stack buffer and writes through realWrite(), so that neither the heap nor an
// armed write fault gets in the way of the message.
void die(const char *what, const char *detail) {
    char text[512];
    int n = snprintf(text, sizeof text, "\nharness: %s: %s\n", what, detail);
    // snprintf returns the length the full text would have had, so a long detail needs the cap:
    // 600 for a buffer of 512 writes 511 bytes, without the terminator.
    if (n > 0)
        (void)!realWrite()(2, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
    abort();
}

// ---- Which object called -----------------------------------------------------

struct Range {
    // Half open: lo belongs to the segment, hi is the first address after it.
    uintptr_t lo, hi;
    Caller who;
};
constexpr int kMaxRanges = 64;
struct RangeTable {
    Range ranges[kMaxRanges];
    int count;
};
// One table is published while the other is free to be filled, so a rescan needs no allocation and
// does not edit the table classify() is directed to.
RangeTable tables[2];
// Null until the first scan is done; until then classify() answers Caller::Other.
std::atomic<RangeTable *> currentTable{nullptr};
// A try-lock: whoever finds it taken gives up instead of waiting.
std::atomic<int> scanLock{0};

Caller objectKind(const char *name, bool first) {
    // dl_iterate_phdr reports the main program first and with an empty name, which is how the test
    // binary is told apart. A later object with an empty name ends up as Other.
    if (first && (name == nullptr || name[0] == '\0'))
        return Caller::Test;
    if (name == nullptr)
        return Caller::Other;
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    // Only the prefix is compared, so a version suffix is accepted: libkovalog.so.1 matches on its
    // first 13 characters.
    if (strncmp(base, "libkovalog.so", 13) == 0)
        return Caller::Kovalog;
    if (strncmp(base, "libkovacore.so", 14) == 0)
        return Caller::Kovacore;
    if (strncmp(base, "libkovasdk.so", 13) == 0)
        return Caller::Kovasdk;
    return Caller::Other;
}

struct ScanState {
    RangeTable *table;
    bool first;
};

// Callback for one loaded object. Returning 0 goes on to the next object, and any other value ends
// the walk.
int scanOne(dl_phdr_info *info, size_t, void *data) {
    auto *state = static_cast<ScanState *>(data);
    Caller who = objectKind(info->dlpi_name, state->first);
    state->first = false;
    // Other is also the answer for an unknown address, so such objects need no entry and take no
    // room in the table.
    if (who == Caller::Other)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        // Return addresses point into code, so only loaded segments with the execute flag matter.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        // A full table ends the scan; code that did not get an entry is classified as Other.
        if (state->table->count == kMaxRanges)
            return 1;
        // p_vaddr is relative to the load base. With base 0x10000, p_vaddr 0x1000 and p_memsz
        // 0x500 the range is 0x11000 up to, but not including, 0x11500.
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        state->table->ranges[state->table->count++] = {lo, lo + ph.p_memsz, who};
    }
    return 0;
}

// Fills the table that is not published and then switches the pointer. The first scan fills
// tables[0], the second tables[1], the third tables[0] again.
void scanObjects() {
    // Returns at once when another scan is running, so the caller may go on with the table
    // published before.
    if (scanLock.exchange(1, std::memory_order_acquire) != 0)
        return;
    RangeTable *next = currentTable.load() == &tables[0] ? &tables[1] : &tables[0];
    next->count = 0;
    ScanState state{next, true};
    dl_iterate_phdr(scanOne, &state);
    // The release store comes after the last entry is written; together with the acquire load in
    // classify() it keeps a reader from seeing a half-filled table.
    currentTable.store(next, std::memory_order_release);
    scanLock.store(0, std::memory_order_release);
}

// Maps a return address to its object by a linear search. It runs inside malloc, so it must not
// allocate or take a lock.
Caller classify(const void *returnAddress) {
    const RangeTable *table = currentTable.load(std::memory_order_acquire);
    if (table == nullptr)
        return Caller::Other;
    auto a = reinterpret_cast<uintptr_t>(returnAddress);
    for (int i = 0; i < table->count; ++i)
        if (a >= table->ranges[i].lo && a < table->ranges[i].hi)
            return table->ranges[i].who;
    return Caller::Other;
}

// Runs before main, so library calls can be attributed without a test asking for a scan. Objects
// loaded later need refreshObjects().
__attribute__((constructor)) void scanAtStart() { scanObjects(); }

// ---- Faults and counts -------------------------------------------------------

struct FaultState {
    // The gate to the other fields: failCall() stores it last with release, and intercept() loads
    // it first with acquire.
    std::atomic<bool> armed{false};
    // Matching calls left up to and including the one that fails. It goes on below zero while a
    // persistent fault stays armed.
    std::atomic<long> remaining{0};
    std::atomic<int> err{0};
    std::atomic<bool> persistent{false};
    std::atomic<int> onlyFrom{0};
    // Adds up over several failCall() for the same call; only resetFaults() clears it.
    std::atomic<int> injected{0};
};
FaultState faults[kCallKinds];
// One row for each Call, one column for each Caller. classify() does not return Any, so that
// column stays zero.
std::atomic<long> counts[kCallKinds][kCallerKinds];

bool isAllocation(Call call) {
    return call == Call::Malloc || call == Call::Calloc || call == Call::Realloc ||
           call == Call::Free;
}

// With Any, an allocation fault hits only the three libraries: the test program and the framework
// allocate too, and would otherwise use up the count or fail themselves. Naming a caller lifts
// this limit, so Caller::Test does reach the test's own allocations.
bool matches(Call call, Caller wanted, Caller who) {
    if (wanted == Caller::Any) {
        if (!isAllocation(call))
            return true;
        return who == Caller::Kovalog || who == Caller::Kovacore || who == Caller::Kovasdk;
    }
    return wanted == who;
}

// The errno for a Fault whose err is 0. The allocation calls take the default branch, ENOMEM.
int defaultErrno(Call call) {
    switch (call) {
    case Call::Socket:
        return EMFILE;
    case Call::Connect:
        return ECONNREFUSED;
    case Call::Write:
    case Call::Writev:
    case Call::Close:
        return EIO;
    case Call::Sigaction:
        return EINVAL;
    case Call::Gethostname:
        return ENAMETOOLONG;
    case Call::Time:
        return EFAULT;
    case Call::Shutdown:
        return ENOTCONN;
    default:
        return ENOMEM;
    }
}

// Counts the call and decides whether it fails; sets errno when it does.
bool intercept(Call call, Caller who) {
    int c = static_cast<int>(call);
    // Counted before the decision, so a call that is made to fail is in the count as well.
    counts[c][static_cast<int>(who)].fetch_add(1, std::memory_order_relaxed);
    FaultState &f = faults[c];
    if (!f.armed.load(std::memory_order_acquire))
        return false;
    if (!matches(call, static_cast<Caller>(f.onlyFrom.load()), who))
        return false;
    // fetch_sub returns the old value, so each call gets a number of its own and just one thread
    // sees 0. With nth = 3 the matching calls see 2, 1 and 0, and the third fails.
    long left = f.remaining.fetch_sub(1) - 1;
    // Below zero only a persistent fault goes on failing. The test also covers threads that passed
    // the armed check just before a one-shot fault was spent.
    bool fail = left == 0 || (left < 0 && f.persistent.load());
    if (!fail)
        return false;
    // A one-shot fault disarms itself, so later calls leave at the armed check.
    if (left == 0 && !f.persistent.load())
        f.armed.store(false);
    f.injected.fetch_add(1);
    // Only the failing path writes errno; a call that passes keeps whatever the real function
    // sets.
    errno = f.err.load();
    return true;
}

// ---- Live blocks -------------------------------------------------------------

constexpr unsigned kBlockSlots = 8192;  // a power of two
// A slot of an open-addressing hash table. A null pointer means never used, the value 1 marks a
// slot whose block is gone, and anything else is a live block owned by who.
struct Block {
    std::atomic<void *> pointer;
    std::atomic<int> who;
};
// Static storage starts as zeros, so the slots read as never used even for a malloc that comes
// before any constructor has run.
Block blocks[kBlockSlots];
// Lets untrackBlock() skip the lock and the search while nothing is tracked.
std::atomic<long> trackedBlocks{0};
std::atomic_flag blockLock = ATOMIC_FLAG_INIT;

// A spin lock that is not recursive. Code holding it must not allocate or free: free() would come
// back to untrackBlock() and wait for its own thread forever.
struct BlockGuard {
    BlockGuard() {
        while (blockLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~BlockGuard() { blockLock.clear(std::memory_order_release); }
};

// Drops the four low bits, which are zero in 16-byte aligned blocks, then multiplies to spread
// neighbours and keeps the low 13 bits. For example 0x10 goes to slot 6577 and 0x20 to slot 4962.
// The mask works only because kBlockSlots is a power of two.
unsigned slotOf(void *p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    return static_cast<unsigned>((v >> 4) * 2654435761u) & (kBlockSlots - 1);
}

bool tracked(Caller who) {
    return who == Caller::Kovalog || who == Caller::Kovacore || who == Caller::Kovasdk;
}

// Records a live block. Null and blocks of the test or other objects are ignored, so callers can
// pass the result of an allocation unchecked.
void trackBlock(void *p, Caller who) {
    if (p == nullptr || !tracked(who))
        return;
    BlockGuard guard;
    // Linear probing: the mask wraps from slot 8191 to 0, and n stops the search after one full
    // round.
    for (unsigned i = slotOf(p), n = 0; n < kBlockSlots; i = (i + 1) & (kBlockSlots - 1), ++n) {
        void *cur = blocks[i].pointer.load(std::memory_order_relaxed);
        // Slots of freed blocks are used again. No search for a duplicate is made, so a pointer
        // must be untracked before its address can be handed out again.
        if (cur == nullptr || cur == reinterpret_cast<void *>(1)) {
            blocks[i].pointer.store(p, std::memory_order_relaxed);
            blocks[i].who.store(static_cast<int>(who), std::memory_order_relaxed);
            trackedBlocks.fetch_add(1);
            return;
        }
    }
    static const char msg[] = "harness: more than 8192 live blocks tracked\n";
    // The raw system call goes around the interposed write(), so the message is neither counted
    // nor failed.
    syscall(SYS_write, 2, msg, sizeof msg - 1);
    abort();
}

// The owner of p when it was tracked (and forgets it), else Caller::Other.
Caller untrackBlock(void *p) {
    if (p == nullptr || trackedBlocks.load(std::memory_order_relaxed) == 0)
        return Caller::Other;
    BlockGuard guard;
    for (unsigned i = slotOf(p), n = 0; n < kBlockSlots; i = (i + 1) & (kBlockSlots - 1), ++n) {
        void *cur = blocks[i].pointer.load(std::memory_order_relaxed);
        // A never-used slot ends the search: trackBlock() would have put p here rather than
        // further on.
        if (cur == nullptr)
            return Caller::Other;
        if (cur == p) {
            // Storing null instead would cut the probe chain. If A and B both hash to slot 100 and
            // B sits in 101, a null left by A would hide B from later searches.
            blocks[i].pointer.store(reinterpret_cast<void *>(1),
                                    std::memory_order_relaxed);  // tombstone
            trackedBlocks.fetch_sub(1);
            // Read while the lock is still held, before another thread can reuse the slot and
            // overwrite who.
            return static_cast<Caller>(blocks[i].who.load(std::memory_order_relaxed));
        }
    }
    return Caller::Other;
}

// ---- The guard of the machine's paths ----------------------------------------

bool redirectorLoaded() {
    // -1 means not looked up yet; after that 0 or 1 is kept, so dlsym is not asked on every
    // guarded call.
    static std::atomic<int> known{-1};
    int k = known.load();
    if (k < 0) {
        k = dlsym(RTLD_DEFAULT, "kovaroot_active") != nullptr ? 1 : 0;
        known.store(k);
    }
    return k == 1;
}

// A fixed path may only be reached when the redirector will move it.
void guardFixed(const char *path) {
    // The root is checked first, so with both missing the message names the variable. Either
    // failure ends the process before the real call is made.
    if (kovaroot::root() == nullptr)
        die("a fixed path was reached with KOVALOG_ROOT unset (use harness::TestRoot)", path);
    if (!redirectorLoaded())
        die("a fixed path was reached without libkovaroot.so in LD_PRELOAD", path);
}

void guardFile(const char *path) {
    if (kovaroot::isFixedFilePath(path))
        guardFixed(path);
}

void guardSocket(const sockaddr *addr, socklen_t len) {
    if (const char *fixed = kovaroot::fixedSocketPath(addr, len))
        guardFixed(fixed);
}

// O_TMPFILE contains the O_DIRECTORY bit, so all its bits must be compared; a plain test for
// nonzero would take O_DIRECTORY alone for a call that carries a mode.
bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// ---- Public API --------------------------------------------------------------

void failCall(Call call, Fault fault) {
    // Picks up libraries loaded since the last scan, so that onlyFrom can match them.
    refreshObjects();
    FaultState &f = faults[static_cast<int>(call)];
    // Disarmed while the fields change, so a call that arrives in between passes instead of acting
    // on a mix of the old and the new fault.
    f.armed.store(false);
    // Anything below 1 means the next matching call.
    f.remaining.store(fault.nth < 1 ? 1 : fault.nth);
    f.err.store(fault.err != 0 ? fault.err : defaultErrno(call));
    f.persistent.store(fault.persistent);
    f.onlyFrom.store(static_cast<int>(fault.onlyFrom));
    f.armed.store(true, std::memory_order_release);
}

// Clears only the gate and the injected count; failCall() sets the other fields again before
// arming. Call counts and tracked blocks stay.
void resetFaults() {
    for (auto &f : faults) {
        f.armed.store(false);
        f.injected.store(0);
    }
}

int faultsInjected(Call call) { return faults[static_cast<int>(call)].injected.load(); }

long callCount(Call call, Caller caller) {
    auto &row = counts[static_cast<int>(call)];
    if (caller != Caller::Any)
        return row[static_cast<int>(caller)].load();
    long sum = 0;
    for (auto &c : row)
        sum += c.load();
    return sum;
}

void resetCounts() {
    refreshObjects();
    for (auto &row : counts)
        for (auto &c : row)
            c.store(0);
}

// Walks the whole table under the lock. resetCounts() does not touch it, so blocks still held from
// earlier tests are included.
long liveBlocks(Caller caller) {
    BlockGuard guard;
    long n = 0;
    for (auto &b : blocks) {
        void *p = b.pointer.load(std::memory_order_relaxed);
        if (p == nullptr || p == reinterpret_cast<void *>(1))
            continue;
        auto who = static_cast<Caller>(b.who.load(std::memory_order_relaxed));
        if (caller == Caller::Any || caller == who)
            ++n;
    }
    return n;
}

int openDescriptorCount() {
    // Opening the directory takes a descriptor that shows up in its own listing, hence n - 1 at
    // the end: 0, 1, 2 and the directory make n = 4 and the result 3. Returns -1 when the
    // directory can't be opened.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n - 1;
}

void refreshObjects() { scanObjects(); }

Caller callerOf(const void *address) { return classify(address); }

const char *callName(Call call) {
    // Indexed by the value of Call, so the order must follow the enumerators.
    static const char *const names[kCallKinds] = {
        "socket", "connect", "write",   "writev", "close", "sigaction", "gethostname",
        "calloc", "malloc",  "realloc", "free",   "time",  "shutdown"};
    return names[static_cast<int>(call)];
}

const char *callerName(Caller caller) {
    static const char *const names[kCallerKinds] = {"any",        "libkovalog", "libkovacore",
                                                    "libkovasdk", "test",       "other"};
    return names[static_cast<int>(caller)];
}

namespace sys {
// For the harness's own use: these go straight to the next definition, so they are not counted and
// meet neither an armed fault nor the guard.
int socket(int domain, int type, int protocol) { return realSocket()(domain, type, protocol); }
int connect(int fd, const sockaddr *addr, socklen_t len) { return realConnect()(fd, addr, len); }
ssize_t write(int fd, const void *b, size_t n) { return realWrite()(fd, b, n); }
ssize_t writev(int fd, const iovec *iov, int count) { return realWritev()(fd, iov, count); }
int close(int fd) { return realClose()(fd); }
int shutdown(int fd, int how) { return realShutdown()(fd, how); }
// Repeats until everything is written, as write may take less than asked: if 4 of 10 bytes go out,
// p moves by 4 and 6 remain. EINTR is retried; a result of 0 counts as failure, which keeps the
// loop from spinning.
bool writeAll(int fd, const void *buffer, size_t length) {
    const char *p = static_cast<const char *>(buffer);
    while (length > 0) {
        ssize_t n = realWrite()(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace sys

}  // namespace harness

using harness::Call;
using harness::classify;
using harness::intercept;
// A macro because __builtin_return_address(0) must be evaluated in the interposer's own frame; in
// a helper function it would give an address inside the interposer.
#define WHO classify(__builtin_return_address(0))

// ---- Counted and failable calls ----------------------------------------------

HARNESS_INTERPOSE int socket(int domain, int type, int protocol) {
    // intercept() has already set errno, so a failed call only returns the error value and the
    // real function is not reached.
    if (intercept(Call::Socket, WHO))
        return -1;
    return harness::realSocket()(domain, type, protocol);
}

HARNESS_INTERPOSE int connect(int fd, const sockaddr *addr, socklen_t len) {
    // The guard comes before the fault, so a fixed path is caught even when the call was going to
    // fail.
    harness::guardSocket(addr, len);
    if (intercept(Call::Connect, WHO))
        return -1;
    return harness::realConnect()(fd, addr, len);
}

HARNESS_INTERPOSE ssize_t write(int fd, const void *buffer, size_t length) {
    if (intercept(Call::Write, WHO))
        return -1;
    return harness::realWrite()(fd, buffer, length);
}

HARNESS_INTERPOSE ssize_t writev(int fd, const iovec *iov, int count) {
    if (intercept(Call::Writev, WHO))
        return -1;
    return harness::realWritev()(fd, iov, count);
}

// A reported failure still closes: long tests would run out of descriptors.
HARNESS_INTERPOSE int close(int fd) {
    if (intercept(Call::Close, WHO)) {
        // The real close may change errno, but the caller has to see the injected value.
        int saved = errno;
        harness::realClose()(fd);
        errno = saved;
        return -1;
    }
    return harness::realClose()(fd);
}

HARNESS_INTERPOSE int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    if (intercept(Call::Sigaction, WHO))
        return -1;
    return harness::realSigaction()(sig, act, old);
}

HARNESS_INTERPOSE int gethostname(char *name, size_t length) {
    if (intercept(Call::Gethostname, WHO))
        return -1;
    return harness::realGethostname()(name, length);
}

HARNESS_INTERPOSE time_t time(time_t *out) {
    // An injected failure leaves *out unwritten.
    if (intercept(Call::Time, WHO))
        return static_cast<time_t>(-1);
    return harness::realTime()(out);
}

HARNESS_INTERPOSE int shutdown(int fd, int how) {
    if (intercept(Call::Shutdown, WHO))
        return -1;
    return harness::realShutdown()(fd, how);
}

// ---- Allocation: libc's (or the sanitizer's) allocator underneath, no dlsym ----

namespace harness {
namespace {
// The address of a weak symbol is null when nothing defines it. All four helpers test the same
// way, so a block goes back to the allocator family it came from.
void *baseMalloc(size_t size) {
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
void *baseCalloc(size_t count, size_t size) {
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size)
                                           : __libc_calloc(count, size);
}
void *baseRealloc(void *old, size_t size) {
    return __interceptor_realloc != nullptr ? __interceptor_realloc(old, size)
                                            : __libc_realloc(old, size);
}
void baseFree(void *p) {
    if (__interceptor_free != nullptr)
        __interceptor_free(p);
    else
        __libc_free(p);
}
}  // namespace
}  // namespace harness

HARNESS_INTERPOSE void *malloc(size_t size) {
    harness::Caller who = WHO;
    if (intercept(Call::Malloc, who))
        return nullptr;
    void *p = harness::baseMalloc(size);
    harness::trackBlock(p, who);
    return p;
}

HARNESS_INTERPOSE void *calloc(size_t count, size_t size) {
    harness::Caller who = WHO;
    if (intercept(Call::Calloc, who))
        return nullptr;
    void *p = harness::baseCalloc(count, size);
    harness::trackBlock(p, who);
    return p;
}

HARNESS_INTERPOSE void *realloc(void *old, size_t size) {
    harness::Caller who = WHO;
    if (intercept(Call::Realloc, who))
        return nullptr;  // old stays valid
    // realloc of null acts as malloc, so there is no earlier owner to look up.
    if (old == nullptr) {
        void *p = harness::baseRealloc(nullptr, size);
        harness::trackBlock(p, who);
        return p;
    }
    // Untracked before the real call: once the old address is released another thread may get and
    // track it, and untracking afterwards would remove that new entry.
    harness::Caller owner = harness::untrackBlock(old);
    void *p = harness::baseRealloc(old, size);
    if (p == nullptr) {
        // Null for size 0 means that the old block was freed, so only a nonzero size puts it back
        // in the table.
        if (size != 0)
            harness::trackBlock(old, owner);  // failed: old is still live
        return nullptr;
    }
    // A moved block keeps its owner; one the library reallocates becomes its.
    harness::trackBlock(p, harness::tracked(who) ? who : owner);
    return p;
}

HARNESS_INTERPOSE void free(void *p) {
    harness::Caller who = WHO;
    // free has no way to report failure, so it is counted here directly and does not go through
    // intercept().
    harness::counts[static_cast<int>(Call::Free)][static_cast<int>(who)].fetch_add(
        1, std::memory_order_relaxed);
    // Must come before the real free, for the same reason as in realloc: the address may be reused
    // at once.
    harness::untrackBlock(p);
    harness::baseFree(p);
}

// ---- Guarded paths: the redirector (next in line) moves them -------------------

HARNESS_INTERPOSE int bind(int fd, const sockaddr *addr, socklen_t len) {
    harness::guardSocket(addr, len);
    return harness::realBind()(fd, addr, len);
}

HARNESS_INTERPOSE ssize_t sendto(int fd, const void *b, size_t n, int flags, const sockaddr *addr,
                                 socklen_t len) {
    harness::guardSocket(addr, len);
    return harness::realSendto()(fd, b, n, flags, addr, len);
}

HARNESS_INTERPOSE ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
    // Only the guard needs to look into msg, so a null msg skips it and goes on to the real call.
    if (msg != nullptr)
        harness::guardSocket(static_cast<const sockaddr *>(msg->msg_name), msg->msg_namelen);
    return harness::realSendmsg()(fd, msg, flags);
}

// Expands only inside a variadic function, because of va_start, and declares mode there. The
// argument is read just when the flags say it was passed, since reading a missing one is
// undefined; otherwise mode stays 0.
#define HARNESS_MODE_ARG(flags)                               \
    mode_t mode = 0;                                          \
    if (harness::needsMode(flags)) {                          \
        va_list ap;                                           \
        va_start(ap, flags);                                  \
        mode = static_cast<mode_t>(va_arg(ap, unsigned int)); \
        va_end(ap);                                           \
    }

HARNESS_INTERPOSE int open(const char *path, int flags, ...) {
    HARNESS_MODE_ARG(flags);
    harness::guardFile(path);
    return harness::realOpen()(path, flags, mode);
}

HARNESS_INTERPOSE int open64(const char *path, int flags, ...) {
    HARNESS_MODE_ARG(flags);
    harness::guardFile(path);
    return harness::realOpen64()(path, flags, mode);
}

HARNESS_INTERPOSE int openat(int dirfd, const char *path, int flags, ...) {
    HARNESS_MODE_ARG(flags);
    harness::guardFile(path);
    return harness::realOpenat()(dirfd, path, flags, mode);
}

HARNESS_INTERPOSE int openat64(int dirfd, const char *path, int flags, ...) {
    HARNESS_MODE_ARG(flags);
    harness::guardFile(path);
    return harness::realOpenat64()(dirfd, path, flags, mode);
}

// glibc's fortified headers turn an open without a mode into this entry point, so it needs a guard
// of its own. The three variants below follow the same rule.
HARNESS_INTERPOSE int __open_2(const char *path, int flags) {
    harness::guardFile(path);
    return harness::realOpen2()(path, flags);
}

HARNESS_INTERPOSE int __open64_2(const char *path, int flags) {
    harness::guardFile(path);
    return harness::realOpen64_2()(path, flags);
}

HARNESS_INTERPOSE int __openat_2(int dirfd, const char *path, int flags) {
    harness::guardFile(path);
    return harness::realOpenat2()(dirfd, path, flags);
}

HARNESS_INTERPOSE int __openat64_2(int dirfd, const char *path, int flags) {
    harness::guardFile(path);
    return harness::realOpenat64_2()(dirfd, path, flags);
}

HARNESS_INTERPOSE FILE *fopen(const char *path, const char *mode) {
    harness::guardFile(path);
    return harness::realFopen()(path, mode);
}

HARNESS_INTERPOSE FILE *fopen64(const char *path, const char *mode) {
    harness::guardFile(path);
    return harness::realFopen64()(path, mode);
}

HARNESS_INTERPOSE int stat(const char *path, struct stat *st) {
    harness::guardFile(path);
    return harness::realStat()(path, st);
}

HARNESS_INTERPOSE int lstat(const char *path, struct stat *st) {
    harness::guardFile(path);
    return harness::realLstat()(path, st);
}

HARNESS_INTERPOSE int stat64(const char *path, struct stat64 *st) {
    harness::guardFile(path);
    return harness::realStat64()(path, st);
}

HARNESS_INTERPOSE int lstat64(const char *path, struct stat64 *st) {
    harness::guardFile(path);
    return harness::realLstat64()(path, st);
}

HARNESS_INTERPOSE int access(const char *path, int mode) {
    harness::guardFile(path);
    return harness::realAccess()(path, mode);
}
