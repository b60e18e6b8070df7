#ifndef KOVALOG_CHANNEL_ENTRY_SCOPE_H
#define KOVALOG_CHANNEL_ENTRY_SCOPE_H

#include "channel/fork_handlers.h"
#include "channel/sigpipe_scope.h"

namespace kovalog {

// What every entry that writes holds for its call: the fork handlers
// registered first, then the library's SIGPIPE action (a SigPipeScope,
// which is built only as part of this). So no lock that the fork handlers
// take (the SIGPIPE swap's, the cached connections', the frame lock) can
// be held before they are registered: each is taken only inside an entry.
class EntryScope : private ForkHandlersRegistered, public SigPipeScope {
public:
    explicit EntryScope(void (*sigPipeHandler)(int)) noexcept : SigPipeScope(sigPipeHandler) {}
};

}  // namespace kovalog

#endif
