// Fault injection and call counting by interposing libc from the test
// program: nothing is compiled into the library under test.
//
// Interposed: socket connect write writev close sigaction gethostname
// calloc malloc realloc free time shutdown. Each call is attributed to the
// object that made it (the return address's object), so a fault can be aimed
// at libkovalog's own calls while the test's and libc's pass.
#ifndef HARNESS_FAULTS_H
#define HARNESS_FAULTS_H

namespace harness {

enum class Call : int {
    Socket,
    Connect,
    Write,
    Writev,
    Close,
    Sigaction,
    Gethostname,
    Calloc,
    Malloc,
    Realloc,
    Free,
    Time,
    Shutdown,
};
inline constexpr int kCallKinds = static_cast<int>(Call::Shutdown) + 1;

// Who made a call. Any matches every caller, except for the allocation
// calls, where it means any of libkovalog, libkovacore and libkovasdk
// (the test's, gtest's and libc's own allocations never fail).
enum class Caller : int { Any, Kovalog, Kovacore, Kovasdk, Test, Other };
inline constexpr int kCallerKinds = static_cast<int>(Caller::Other) + 1;

struct Fault {
    int nth = 1;              // the first failing matching call, counted from now
    int err = 0;              // errno to report; 0 picks the call's usual one
    bool persistent = false;  // also fail every later matching call
    Caller onlyFrom = Caller::Kovalog;
};

// Arms one fault for call, replacing any fault armed for it. A failing call
// does not reach libc, except close, which still closes the descriptor.
// Results: -1 (time: (time_t)-1, allocations: null) with errno = err.
void failCall(Call call, Fault fault = {});
void resetFaults();             // disarms all, zeroes faultsInjected
int faultsInjected(Call call);  // failures reported since resetFaults

// Calls made since resetCounts (or the start), by caller.
long callCount(Call call, Caller caller = Caller::Any);
void resetCounts();

// Blocks allocated by caller's own malloc/calloc/realloc calls and not freed
// yet (by anyone). Allocations made inside libc on the caller's behalf
// (fopen's buffer, for example) are libc's, not the caller's.
long liveBlocks(Caller caller = Caller::Kovalog);

// Entries in /proc/self/fd, not counting the one used to read it.
int openDescriptorCount();

// Re-reads the address ranges of the loaded objects; needed only after a
// dlopen, failCall and resetCounts call it.
void refreshObjects();

// The object whose code holds address (a return address, say).
Caller callerOf(const void *address);

const char *callName(Call call);
const char *callerName(Caller caller);

}  // namespace harness

#endif
