// SMB permission changes: the transfer record with the ACL in Base64 as a
// seventh column.
#include <syslog.h>

#include <cstddef>
#include <cstring>

#include "common/export.h"
#include "channel/entry_scope.h"
#include "channel/xfer_log_send.h"
#include "common/normalize_ip.h"
#include "common/protocol_table.h"
#include "common/transfer_record.h"
#include "common/unit_names.h"
#include "syslog/syslog_send.h"
#include "kovacore.h"

using kovalog::kSmbProtocol;
using kovalog::smb::kUnitName;

// The service is compiled apart from the library: the layout is the contract.
#if defined(__i386__)
static_assert(offsetof(PermChgRecord, size) == 24 && sizeof(PermChgRecord) == 36);
#elif defined(__x86_64__)
static_assert(offsetof(PermChgRecord, size) == 48 && sizeof(PermChgRecord) == 64);
#endif
static_assert(offsetof(PermChgRecord, ip) == 0 &&
              offsetof(PermChgRecord, isDir) == 5 * sizeof(void *));

namespace {

constexpr size_t kBase64Size = 5394;
constexpr size_t kPermChgRecordSize = kovalog::kRecordSize + kBase64Size;
static_assert(kPermChgRecordSize == KOVALOG_MAX_PERMCHG_RECORD_BYTES + 1,
              "the header states the cut");

// The Base64 text of an ACL and its NUL fit for the largest ACL the header
// states, and not for a byte more.
constexpr size_t base64TextSize(size_t bytes) { return (bytes + 2) / 3 * 4 + 1; }
static_assert(base64TextSize(KOVALOG_MAX_ACL_BYTES) <= kBase64Size &&
              base64TextSize(KOVALOG_MAX_ACL_BYTES + 1) > kBase64Size);

// Encodes the ACL and hands the record to the log daemon: -1 when either
// failed. Out of line, so that its 16 KB of buffers are gone from the stack
// before the syslog forwarding puts its own there.
__attribute__((noinline)) int sendPermChgRecord(const PermChgRecord *change,
                                                const kovalog::EventTexts &texts) noexcept {
    // Zeroed whole: empty without an ACL, and no byte of an earlier call's
    // stack past the encoder's text.
    char acl[kBase64Size] = {};
    if (change->acl != nullptr && change->aclLength != 0 &&
        KOLIBBase64SzEncodeFull(change->acl, static_cast<int>(change->aclLength), acl, sizeof acl,
                                0, 0) == 0) {
        const int line = KOLIBErrorGetLine();
        const char *file = KOLIBErrorGetFile();
        const int code = KOLIBErrGet();
        syslog(LOG_ERR, "%s:%d Fail to encode raw acl of [%s]. [0x%04X %s:%d]", kUnitName, __LINE__,
               change->path, static_cast<unsigned>(code), file, line);
        return -1;
    }

    char record[kPermChgRecordSize];
    const size_t length = kovalog::formatTransferRecord(record, sizeof record, kSmbProtocol, texts,
                                                        change->size, change->isDir, acl);
    return kovalog::sendXferRecord(record, length);
}

KOVALOG_FLATTENED int PermChgLogCallback(void *payload) {
    const auto *change = static_cast<const PermChgRecord *>(payload);
    if (change->ip == nullptr || change->user == nullptr || change->event == nullptr ||
        change->path == nullptr) {
        KOLIBErrSetEx(KOLIB_ERR_BAD_PARAMETER, kUnitName, __LINE__);
        return -1;
    }
    // The address is recorded as the service gives it: no numeric check here.
    const kovalog::EventTexts texts =
        kovalog::EventTexts::of(change->ip, change->user, change->event, change->path);
    // XferLogSend's handler, held on over the record's write and the forwarding (as in
    // KOVALogXferLog).
    const kovalog::EntryScope sigPipe(SigPipe);
    if (sendPermChgRecord(change, texts) < 0)
        return -1;
    // The ACL stays out of syslog.
    kovalog::xfer::sendToSyslog(texts, change->size, change->isDir, kSmbProtocol, &sigPipe);
    return 0;
}

}  // namespace

KOVALOG_EXPORT KOVALOG_FLATTENED int KOVALogSMBPermChgLog(const XferLogPlugin *plugin) {
    if (plugin == nullptr || plugin->payload == nullptr) {
        KOLIBErrSetEx(KOLIB_ERR_BAD_PARAMETER, kUnitName, __LINE__);
        return -1;
    }
    auto *change = static_cast<PermChgRecord *>(plugin->payload);

    // The callback and the caller's filter read the normalised address from
    // the record itself; the caller's pointer goes back on every path.
    kovalog::AddressCopy copy;
    const char *callerIp = change->ip;
    change->ip = kovalog::NormalizeIP(callerIp, copy);
    const int result =
        KOVALogXferLogWithPlugin(kSmbProtocol, change->event, plugin, PermChgLogCallback);
    change->ip = callerIp;
    return result < 0 ? -1 : 0;
}
