/* An FTP session process: it opens the library's two connections while the
 * sockets' paths can still be reached, enters the session's chroot, and
 * logs its transfers over the kept connections.
 *
 *   cc ftp_session.c $(pkg-config --cflags --libs kovalog) -o ftp_session
 *   ftp_session [CHROOT_DIR]        (default /var/empty)
 *
 * The chroot needs root; otherwise a user namespace is tried, and without
 * one the session logs from outside a chroot (and says so).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <kovalog.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int enter_chroot(const char *dir) {
    if (geteuid() != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        printf("ftp_session: not root, no user namespace (%s): no chroot\n", strerror(errno));
        return 0;
    }
    if (chroot(dir) != 0 || chdir("/") != 0) {
        fprintf(stderr, "ftp_session: chroot %s: %s\n", dir, strerror(errno));
        return -1;
    }
    printf("ftp_session: in the chroot %s\n", dir);
    return 0;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "/var/empty";

    /* Only opens the connections: the other arguments are not read. */
    if (KOVALogFTPXferLog(NULL, NULL, NULL, 0, NULL, 0, 1) != 0) {
        fprintf(stderr, "ftp_session: no connection to the log daemon or syslog\n");
        return 1;
    }
    if (enter_chroot(dir) != 0)
        return 1;

    if (KOVALogFTPXferLog("198.51.100.23", "bob", "upload", 734003200, "/pub/iso/release-1.0.iso",
                          0, 0) != 0 ||
        KOVALogFTPXferLog("198.51.100.23", "bob", "download", 4096, "/pub/README", 0, 0) != 0) {
        fprintf(stderr, "ftp_session: an event was not logged\n");
        return 1;
    }
    return 0;
}
