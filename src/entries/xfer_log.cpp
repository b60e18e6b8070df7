// KOVALogXferLog: the core entry behind every service but FTP.
#include "common/event_arguments.h"
#include "common/export.h"
#include "channel/entry_scope.h"
#include "channel/xfer_log_send.h"
#include "common/transfer_record.h"
#include "common/unit_names.h"
#include "syslog/syslog_send.h"

using kovalog::xfer::kUnitName;

namespace {

// Out of line, so that the record buffer is gone from the stack before the
// syslog forwarding puts its own buffers there.
__attribute__((noinline)) int sendRecord(const kovalog::EventTexts &texts, uint64_t size, int isDir,
                                         int protocol) noexcept {
    char record[kovalog::kRecordSize];
    const size_t length =
        kovalog::formatTransferRecord(record, sizeof record, protocol, texts, size, isDir);
    return kovalog::sendXferRecord(record, length);
}

}  // namespace

KOVALOG_EXPORT KOVALOG_FLATTENED int KOVALogXferLog(const char *ip, const char *user,
                                                    const char *event, uint64_t size,
                                                    const char *path, int isDir, int protocol) {
    if (!kovalog::eventArgumentsValid(kUnitName, ip, user, event, path))
        return -1;

    const kovalog::EventTexts texts = kovalog::EventTexts::of(ip, user, event, path);
    // XferLogSend's handler, held on over the record's write and the forwarding: the SIGPIPE of a
    // syslog daemon that drops the connection then reaches it, at no system
    // call of its own.
    const kovalog::EntryScope sigPipe(SigPipe);
    // An event the daemon never got must not show up in syslog alone.
    if (sendRecord(texts, size, isDir, protocol) < 0)
        return -1;

    kovalog::xfer::sendToSyslog(texts, size, isDir, protocol, &sigPipe);
    return 0;
}
