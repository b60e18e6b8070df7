/* The SMB service logging a permission change of a folder, with the new
 * ACL (its raw bytes; the library sends them in Base64 as the record's
 * seventh column, and leaves them out of syslog).
 *
 *   cc permission_change.c $(pkg-config --cflags --libs kovalog) -o permission_change
 */
#include <kovalog.h>
#include <stdio.h>

int main(void) {
    /* A self-relative security descriptor's first bytes, as the server has them. */
    static const unsigned char acl[] = {
        0x01, 0x00, 0x04, 0x84, 0x14, 0x00, 0x00, 0x00,
        0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    PermChgRecord change = {
        .ip = "192.0.2.7",
        .user = "alice",
        .event = "permission",
        .path = "/share/projects",
        .acl = acl,
        .isDir = 1,
        .size = 0,
        .aclLength = sizeof acl,
    };
    /* No filter of our own: the level configuration alone decides. */
    XferLogPlugin plugin = {.payload = &change};

    if (KOVALogSMBPermChgLog(&plugin) != 0) {
        fprintf(stderr, "permission_change: not logged\n");
        return 1;
    }
    return 0;
}
