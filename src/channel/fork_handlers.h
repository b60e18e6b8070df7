#ifndef KOVALOG_CHANNEL_FORK_HANDLERS_H
#define KOVALOG_CHANNEL_FORK_HANDLERS_H

namespace kovalog {

// Registers, once per load, the handlers that carry the library's locks
// across fork. They take only the locks held for short sections that never
// block (the SIGPIPE swap's and the cached connections' open locks), so a
// fork never waits behind a blocked write; the FTP entry's frame lock is
// shared with the child (see frame_lock.h), never taken for the fork.
void registerForkHandlers() noexcept;

// Registers them when it is built: the first base of the scope that every
// entry holds (entry_scope.h), so that it runs before any of those locks
// is taken.
struct ForkHandlersRegistered {
    ForkHandlersRegistered() noexcept { registerForkHandlers(); }
};

}  // namespace kovalog

#endif
