#include "fileoperationlogxfer/level_table.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/fixed_paths.h"
#include "common/library_lock.h"
#include "common/protocol_names.h"
#include "fileoperationlogxfer/unit_name.h"

namespace kovalog::xfer {

std::atomic<ProtocolCmdLevel *> protocolCmdLevel{nullptr};

namespace {

void freeTable(ProtocolCmdLevel *table) noexcept {
    KOLIBSzHashFree(table->hash);
    std::free(table);
}

}  // namespace

int LoadXferLogLevelNow(int protocol) noexcept {
    const LibraryLock lock;
    if (protocolCmdLevel.load(std::memory_order_relaxed) != nullptr)
        return 0;

    auto *table = static_cast<ProtocolCmdLevel *>(std::calloc(1, sizeof(ProtocolCmdLevel)));
    if (table == nullptr) {
        syslog(LOG_ERR, "%s:%d protocolCmdLevel calloc failed", kUnitName, __LINE__);
        return -1;
    }
    const char *name = protocolName(protocol);
    if (name == nullptr) {
        syslog(LOG_ERR, "%s:%d TagGet get error.", kUnitName, __LINE__);
        freeTable(table);
        return -1;
    }
    char section[1024];
    std::snprintf(section, sizeof section, "%s", name);

    table->hash = KOLIBSzHashAlloc(512);
    if (table->hash == nullptr) {
        syslog(LOG_ERR, "%s:%d KOLIBSzHashAlloc failed", kUnitName, __LINE__);
        freeTable(table);
        return -1;
    }
    std::snprintf(table->name, sizeof table->name, "%.31s", section);

    if (KOLIBFileGetSection(kLevelConfPath, section, &table->hash) > 0) {
        protocolCmdLevel.store(table, std::memory_order_release);
        // atexit from a shared library also runs when the library is unloaded.
        atexit(FreeXferLogLevel);
        return 0;
    }
    syslog(LOG_ERR, "%s:%d Failed to get section[%s] from [%s]. (%m)", kUnitName, __LINE__,
           section, kLevelConfPath);
    freeTable(table);
    return -1;
}

void FreeXferLogLevel() noexcept {
    // No lock at exit: a thread stuck in a send must not hold up the exit.
    ProtocolCmdLevel *table = protocolCmdLevel.exchange(nullptr, std::memory_order_acq_rel);
    if (table != nullptr)
        freeTable(table);
}

}  // namespace kovalog::xfer
