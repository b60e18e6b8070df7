#include "level/level_table.h"

#include <syslog.h>

#include <atomic>
#include <cstdlib>

#include "common/fixed_paths.h"
#include "common/protocol_table.h"
#include "common/unit_names.h"
#include "kovacore.h"

namespace kovalog::xfer {

namespace {

// The one section of the level configuration that a process loaded.
struct ProtocolCmdLevel {
    KOLIBSzHash *hash;  // event name -> level text
};

// Set once, then only read, so that lookups need no lock. The file is read
// without a lock too (a reader that waits must not hold up other threads or
// a fork): threads that load at once each read it, and the first table
// stored serves; the others are freed.
std::atomic<ProtocolCmdLevel *> protocolCmdLevel{nullptr};

void freeTable(ProtocolCmdLevel *table) noexcept {
    KOLIBSzHashFree(table->hash);
    std::free(table);
}

int loadNow(int protocol) noexcept {
    auto *table = static_cast<ProtocolCmdLevel *>(std::calloc(1, sizeof(ProtocolCmdLevel)));
    if (table == nullptr) {
        syslog(LOG_ERR, "%s:%d protocolCmdLevel calloc failed", kUnitName, __LINE__);
        return -1;
    }
    const char *section = protocolName(protocol);
    if (section == nullptr) {
        syslog(LOG_ERR, "%s:%d TagGet get error.", kUnitName, __LINE__);
        freeTable(table);
        return -1;
    }

    table->hash = KOLIBSzHashAlloc(512);
    if (table->hash == nullptr) {
        syslog(LOG_ERR, "%s:%d KOLIBSzHashAlloc failed", kUnitName, __LINE__);
        freeTable(table);
        return -1;
    }

    if (KOLIBFileGetSection(kLevelConfPath, section, &table->hash) > 0) {
        ProtocolCmdLevel *expected = nullptr;
        if (!protocolCmdLevel.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
            freeTable(table);  // another thread's came first
            return 0;
        }
        // atexit from a shared library also runs when the library is unloaded.
        atexit(FreeXferLogLevel);
        return 0;
    }
    syslog(LOG_ERR, "%s:%d Failed to get section[%s] from [%s]. (%m)", kUnitName, __LINE__, section,
           kLevelConfPath);
    freeTable(table);
    return -1;
}

}  // namespace

int LoadXferLogLevel(int protocol) noexcept {
    if (protocolCmdLevel.load(std::memory_order_acquire) != nullptr)
        return 0;
    return loadNow(protocol);
}

int IsXferEventEnabled(const char *event) noexcept {
    const ProtocolCmdLevel *table = protocolCmdLevel.load(std::memory_order_acquire);
    if (table == nullptr || event == nullptr)
        return 1;
    const char *level = KOLIBSzHashGetValue(table->hash, event);
    return level != nullptr && level[0] == '1' && level[1] == '\0' ? 1 : 0;
}

void FreeXferLogLevel() noexcept {
    // No lock at exit: a thread stuck in a send must not hold up the exit.
    ProtocolCmdLevel *table = protocolCmdLevel.exchange(nullptr, std::memory_order_acq_rel);
    if (table != nullptr)
        freeTable(table);
}

}  // namespace kovalog::xfer
