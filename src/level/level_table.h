#ifndef KOVALOG_LEVEL_LEVEL_TABLE_H
#define KOVALOG_LEVEL_LEVEL_TABLE_H

namespace kovalog::xfer {

// 0 when a table is loaded on return (loaded before, or by this call), -1
// when none could be; each failure is logged once. The first section that
// loads serves every later call, whatever protocol it names.
int LoadXferLogLevel(int protocol) noexcept;

// 1 when event is enabled: no table is loaded, event is null (so that the
// entry behind the filter rejects it), or its level is exactly "1".
int IsXferEventEnabled(const char *event) noexcept;

// Frees the loaded table. Runs at process exit or when the library is
// unloaded, whichever comes first.
void FreeXferLogLevel() noexcept;

}  // namespace kovalog::xfer

#endif
