/* A file service logging two completed transfers: a WebDAV upload, and an
 * SMB read from a client that the SMB server sees as an IPv4-mapped address
 * (logged as 192.0.2.7; only when [SmbGate] in xferloglevel.conf enables
 * "read").
 *
 *   cc transfer.c $(pkg-config --cflags --libs kovalog) -o transfer
 */
#include <kovalog.h>
#include <stdio.h>

int main(void) {
    int failed = 0;

    if (KOVALogWebDAVXferLog("192.0.2.7", "alice", "upload", 2048, "/dav/reports/q3.pdf", 0) != 0) {
        fprintf(stderr, "transfer: the WebDAV upload was not logged\n");
        failed = 1;
    }
    if (KOVALogSMBXferLog("::ffff:192.0.2.7", "alice", "read", 1048576, "/share/projects/plan.odt",
                          0) != 0) {
        fprintf(stderr, "transfer: the SMB read was not logged\n");
        failed = 1;
    }
    /* The reasons are in the process's own syslog. */
    return failed;
}
