// The SMB service's transfer entry: normalised address, level filter.
#include "common/export.h"
#include "fileoperationlogxfer/level_table.h"
#include "frontends/normalize_ip.h"
#include "smbxfer/unit_name.h"

namespace {

// The caller's arguments, stored in the entry's frame before the level is
// looked up: a dropped event never reads them back, where keeping them in
// saved registers would cost it a push and a pop for each.
struct XferArgs {
    const char *ip;
    const char *user;
    const char *event;
    uint64_t size;
    const char *path;
    int isDir;
};

// Out of line, so that the entry's answer to a dropped event needs no
// frame. With the table's answer already known the event goes straight to
// the core entry; without a table, through the filtered entry, which loads
// it or reports why not.
[[gnu::noinline]] int logNormalised(const XferArgs &args, bool levelKnown) {
    kovalog::frontends::AddressCopy copy;
    const char *address = kovalog::frontends::NormalizeIP(args.ip, copy);
    if (levelKnown)
        return KOVALogXferLog(address, args.user, args.event, args.size, args.path, args.isDir,
                              kovalog::smb::kSmbProtocol);
    return KOVALogXferLogWithLevel(address, args.user, args.event, args.size, args.path,
                                   args.isDir, kovalog::smb::kSmbProtocol);
}

}  // namespace

KOVALOG_EXPORT int KOVALogSMBXferLog(const char *ip, const char *user, const char *event,
                                     uint64_t size, const char *path, int isDir) {
    // Most SMB operations are filtered out: once the table is loaded, such
    // an event costs the lookup alone, not the address's normalisation, and
    // a logged one is looked up once.
    const XferArgs args{ip, user, event, size, path, isDir};
    const kovalog::xfer::LoadedLevel level = kovalog::xfer::levelInLoadedTable(event);
    if (level == kovalog::xfer::LoadedLevel::Off)
        return 0;
    return logNormalised(args, level == kovalog::xfer::LoadedLevel::On);
}
