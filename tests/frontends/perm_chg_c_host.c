/* A separately compiled C99 service filling a PermChgRecord: the layout it
 * sees must be the library's. Prints the offsets it was built with, then
 * logs one permission change. Exit 0 only when the call succeeded and the
 * record came back with the caller's ip pointer. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kovalog.h"

/* C99 has no _Static_assert: a negative array size stops the build. */
#define LAYOUT_CHECK(name, condition) typedef char layout_##name[(condition) ? 1 : -1]

#if defined(__i386__)
LAYOUT_CHECK(size_offset, offsetof(PermChgRecord, size) == 24);
LAYOUT_CHECK(record_size, sizeof(PermChgRecord) == 36);
#elif defined(__x86_64__)
LAYOUT_CHECK(size_offset, offsetof(PermChgRecord, size) == 48);
LAYOUT_CHECK(record_size, sizeof(PermChgRecord) == 64);
#else
#error "a layout for this architecture has not been fixed"
#endif
LAYOUT_CHECK(ip_first, offsetof(PermChgRecord, ip) == 0);
LAYOUT_CHECK(is_dir_after_pointers, offsetof(PermChgRecord, isDir) == 5 * sizeof(void *));

int main(void) {
    static const unsigned char acl[3] = {0x01, 0x02, 0x03};
    const char *const callerIp = "::ffff:192.0.2.7";
    PermChgRecord record = {
        .ip = callerIp,
        .user = "u1",
        .event = "chmod",
        .path = "/share/c host",
        .acl = acl,
        .isDir = 1,
        .size = 5000000000ULL,
        .aclLength = sizeof acl,
    };
    PermChgRecord before;
    XferLogPlugin plugin = {.payload = &record};
    int result;

    printf("ip=%u user=%u event=%u path=%u acl=%u isDir=%u size=%u aclLength=%u sizeof=%u\n",
           (unsigned)offsetof(PermChgRecord, ip), (unsigned)offsetof(PermChgRecord, user),
           (unsigned)offsetof(PermChgRecord, event), (unsigned)offsetof(PermChgRecord, path),
           (unsigned)offsetof(PermChgRecord, acl), (unsigned)offsetof(PermChgRecord, isDir),
           (unsigned)offsetof(PermChgRecord, size), (unsigned)offsetof(PermChgRecord, aclLength),
           (unsigned)sizeof(PermChgRecord));

    memcpy(&before, &record, sizeof record);
    result = KOVALogSMBPermChgLog(&plugin);
    printf("result=%d\n", result);
    if (record.ip != callerIp || memcmp(&before, &record, sizeof record) != 0) {
        printf("record changed\n");
        return 2;
    }
    return result == 0 ? 0 : 1;
}
