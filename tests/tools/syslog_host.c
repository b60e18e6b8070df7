/* A host that logs only through the C library's syslog family (and, for one
 * action, a client of its own on /dev/log), as file servers do. Each
 * argument is an action, run in order:
 *   openlog:IDENT:OPTIONS:FACILITY  (numbers; IDENT "-" for a null ident)
 *   closelog
 *   mask:UPTO                       setlogmask(LOG_UPTO(UPTO))
 *   syslog:PRI:TEXT  vsyslog:PRI:TEXT  chk:PRI:TEXT  vchk:PRI:TEXT
 *   errno:N:PRI:TEXT                syslog(PRI, "TEXT: %m") with errno N
 *   long:PRI:N                      a text of N 'x'
 *   threads:T:N                     T threads, N messages each, "thread t message n"
 *   direct:TEXT                     one datagram to /dev/log, not through syslog()
 *   chroot:DIR                      chroot(DIR) (root, or a user namespace, needed)
 *   closeall:N                      close descriptors 3 to N-1, as a daemon does
 *   hold:PATH                       open PATH for writing and keep it (lowest free fd)
 *   write:TEXT                      write TEXT to the held file
 * Exit status 0, or 2 for an action it does not know. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

/* The _FORTIFY_SOURCE entry points, called by name. */
void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap);

static void viaVsyslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

static void viaVsyslogChk(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    __vsyslog_chk(priority, 1, format, ap);
    va_end(ap);
}

static int messagesPerThread;

static void *logFromThread(void *argument) {
    const int thread = (int)(long)argument;
    for (int n = 0; n < messagesPerThread; ++n)
        syslog(LOG_INFO, "thread %d message %d", thread, n);
    return NULL;
}

static void runThreads(int count, int messages) {
    pthread_t threads[64];
    if (count > 64)
        count = 64;
    messagesPerThread = messages;
    for (int t = 0; t < count; ++t)
        pthread_create(&threads[t], NULL, logFromThread, (void *)(long)t);
    for (int t = 0; t < count; ++t)
        pthread_join(threads[t], NULL);
}

static void sendDirect(const char *text) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strcpy(address.sun_path, "/dev/log");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    char message[512];
    int n = snprintf(message, sizeof message, "<14>direct: %s", text);
    if (sendto(fd, message, (size_t)n, 0, (struct sockaddr *)&address, sizeof address) < 0)
        perror("direct");
    close(fd);
}

/* The next ':'-separated field of *rest, NUL-terminated in place. */
static char *field(char **rest) {
    char *start = *rest, *colon = start ? strchr(start, ':') : NULL;
    if (colon) {
        *colon = '\0';
        *rest = colon + 1;
    } else {
        *rest = NULL;
    }
    return start;
}

int main(int argc, char **argv) {
    int held = -1;
    for (int i = 1; i < argc; ++i) {
        char *rest = argv[i];
        const char *action = field(&rest);
        if (strcmp(action, "closelog") == 0) {
            closelog();
            continue;
        }
        if (rest == NULL)
            break;
        if (strcmp(action, "openlog") == 0) {
            static char idents[16][64];
            char *ident = field(&rest);
            int options = atoi(field(&rest));
            int facility = rest ? atoi(rest) : 0;
            /* The C library keeps the pointer: a string that lives on. */
            snprintf(idents[i % 16], sizeof idents[0], "%s", ident);
            openlog(strcmp(ident, "-") == 0 ? NULL : idents[i % 16], options, facility);
        } else if (strcmp(action, "mask") == 0) {
            setlogmask(LOG_UPTO(atoi(rest)));
        } else if (strcmp(action, "errno") == 0) {
            int error = atoi(field(&rest));
            int priority = atoi(field(&rest));
            errno = error;
            syslog(priority, "%s: %m", rest ? rest : "");
        } else if (strcmp(action, "long") == 0) {
            int priority = atoi(field(&rest));
            size_t n = (size_t)atol(rest);
            char *text = malloc(n + 1);
            memset(text, 'x', n);
            text[n] = '\0';
            syslog(priority, "%s", text);
            free(text);
        } else if (strcmp(action, "threads") == 0) {
            int count = atoi(field(&rest));
            runThreads(count, atoi(rest));
        } else if (strcmp(action, "direct") == 0) {
            sendDirect(rest);
        } else if (strcmp(action, "closeall") == 0) {
            for (int fd = 3; fd < atoi(rest); ++fd)
                close(fd);
        } else if (strcmp(action, "hold") == 0) {
            held = open(rest, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (strcmp(action, "write") == 0) {
            if (write(held, rest, strlen(rest)) != (ssize_t)strlen(rest)) {
                perror("write");
                return 1;
            }
        } else if (strcmp(action, "chroot") == 0) {
            if (chroot(rest) != 0 || chdir("/") != 0) {
                perror("chroot");
                return 1;
            }
        } else {
            int priority = atoi(field(&rest));
            const char *text = rest ? rest : "";
            if (strcmp(action, "syslog") == 0)
                syslog(priority, "%s", text);
            else if (strcmp(action, "vsyslog") == 0)
                viaVsyslog(priority, "%s", text);
            else if (strcmp(action, "chk") == 0)
                __syslog_chk(priority, 1, "%s", text);
            else if (strcmp(action, "vchk") == 0)
                viaVsyslogChk(priority, "%s", text);
            else {
                fprintf(stderr, "syslog_host: unknown action %s\n", action);
                return 2;
            }
        }
    }
    return 0;
}
