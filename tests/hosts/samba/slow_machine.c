/* Preloaded into smbd to make a loaded machine: each write of smbd's I/O
 * threads takes 20 ms more, so that a client killed mid-put leaves writes
 * unanswered, and each of the module's short sleeps a quarter of a second
 * more, so that every look it takes at the file comes late. Everything
 * else is as asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void sleep_more(long milliseconds, struct timespec *length) {
    length->tv_sec += milliseconds / 1000;
    length->tv_nsec += (milliseconds % 1000) * 1000000L;
    if (length->tv_nsec >= 1000000000L) {
        length->tv_sec++;
        length->tv_nsec -= 1000000000L;
    }
}

static int called_by_the_module(const void *caller) {
    Dl_info info;
    const char *name;

    if (dladdr(caller, &info) == 0 || info.dli_fname == NULL) {
        return 0;
    }
    name = strrchr(info.dli_fname, '/');
    return strcmp(name != NULL ? name + 1 : info.dli_fname, "kovalog.so") == 0;
}

int usleep(useconds_t microseconds) {
    struct timespec length = {.tv_sec = microseconds / 1000000,
                              .tv_nsec = (long)(microseconds % 1000000) * 1000};

    if (called_by_the_module(__builtin_return_address(0))) {
        sleep_more(250, &length);
    }
    return nanosleep(&length, NULL);
}

/* smbd's main thread (its tdb files among them) writes at full speed. */
static ssize_t write_at(int fd, const void *data, size_t n, off_t offset) {
    if (syscall(SYS_gettid) != getpid()) {
        struct timespec length = {0, 0};

        sleep_more(20, &length);
        nanosleep(&length, NULL);
    }
    return syscall(SYS_pwrite64, fd, data, n, offset);
}

ssize_t pwrite(int fd, const void *data, size_t n, off_t offset) {
    return write_at(fd, data, n, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t n, off64_t offset) {
    return write_at(fd, data, n, offset);
}
