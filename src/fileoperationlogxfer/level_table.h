#ifndef KOVALOG_FILEOPERATIONLOGXFER_LEVEL_TABLE_H
#define KOVALOG_FILEOPERATIONLOGXFER_LEVEL_TABLE_H

#include <atomic>

#include "kovacore.h"

namespace kovalog::xfer {

// The one section of the level configuration that a process loaded.
struct ProtocolCmdLevel {
    char name[32];      // the section's name
    KOLIBSzHash *hash;  // event name -> level text
};

// The loaded table: set once under the library lock, then only read, so
// that lookups need no lock.
extern std::atomic<ProtocolCmdLevel *> protocolCmdLevel;

// LoadXferLogLevel's work when no table is loaded yet.
int LoadXferLogLevelNow(int protocol) noexcept;

// 0 when a table is loaded on return (loaded before, or by this call), -1
// when none could be; each failure is logged once. The first section that
// loads serves every later call, whatever protocol it names.
inline int LoadXferLogLevel(int protocol) noexcept {
    if (protocolCmdLevel.load(std::memory_order_acquire) != nullptr)
        return 0;
    return LoadXferLogLevelNow(protocol);
}

// Whether event's level in table is exactly "1".
inline bool levelIsOn(const ProtocolCmdLevel &table, const char *event) noexcept {
    const char *level = KOLIBSzHashGetValue(table.hash, event);
    return level != nullptr && level[0] == '1' && level[1] == '\0';
}

// What the loaded table says of an event: nothing while no table is
// loaded; a null event counts as on (so that the entry behind the filter
// rejects it).
enum class LoadedLevel { NoTable, Off, On };

inline LoadedLevel levelInLoadedTable(const char *event) noexcept {
    const ProtocolCmdLevel *table = protocolCmdLevel.load(std::memory_order_acquire);
    if (table == nullptr)
        return LoadedLevel::NoTable;
    return event == nullptr || levelIsOn(*table, event) ? LoadedLevel::On : LoadedLevel::Off;
}

// 1 when event is enabled: no table is loaded, event is null (so that the
// entry behind the filter rejects it), or its level is exactly "1".
inline int IsXferEventEnabled(const char *event) noexcept {
    return levelInLoadedTable(event) != LoadedLevel::Off ? 1 : 0;
}

// Frees the loaded table. Runs at process exit or when the library is
// unloaded, whichever comes first.
void FreeXferLogLevel() noexcept;

}  // namespace kovalog::xfer

#endif
