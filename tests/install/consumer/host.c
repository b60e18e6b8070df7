/* A minimal C host: one WebDAV transfer. Exits 0 when it was logged. */
#include <kovalog.h>
#include <stdio.h>

int main(void) {
    int result = KOVALogWebDAVXferLog("192.0.2.7", "alice", "upload", 2048, "/dav/report.pdf", 0);
    printf("KOVALogWebDAVXferLog: %d\n", result);
    return result == 0 ? 0 : 1;
}
