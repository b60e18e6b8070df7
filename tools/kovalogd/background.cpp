/*
 * Detaches the daemon by a fork, with a pipe between the two processes: one byte means ready, end
 * of file means the child ended first. enterBackground() comes before reportReady(), which does
 * nothing when there was no fork.
 */
#include "background.h"

#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovalogd {

namespace {

int readyPipe = -1;

}  // namespace

void enterBackground() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        std::fprintf(stderr, "kovalogd: pipe: %s\n", std::strerror(errno));
        std::exit(1);
    }
    // Output still buffered at the fork would otherwise be printed by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "kovalogd: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (child == 0) {
        close(ends[0]);
        readyPipe = ends[1];
        setsid();
        return;
    }
    // While the parent held this end, a dead child would never show as end of file.
    close(ends[1]);
    char ready = 0;
    ssize_t n;
    do
        n = read(ends[0], &ready, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        _exit(0);
    // The child stopped before it was ready; it said why on stderr.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 is passed on as 3; a signal or an early exit with 0 becomes 1.
    _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

void reportReady() {
    if (readyPipe < 0)
        return;
    // Done before the byte is written, so that the caller's descriptors are released by the time
    // the parent exits.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    complainToSyslog();
    const char ready = 1;
    (void)!write(readyPipe, &ready, 1);
    close(readyPipe);
    readyPipe = -1;
}

}  // namespace kovalogd
