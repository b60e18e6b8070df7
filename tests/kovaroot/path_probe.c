/* Makes one call of the C library per line of its input, by name, and says
 * what it saw: the inode it reached, a text, or the errno. Run under
 * kovaroot by test_spellings.py.
 *
 * A line: CWD DIR CALL ARG... separated by tabs. CWD "-" or a folder the
 * process moves to first; DIR "-" (AT_FDCWD) or a folder opened as the
 * call's directory descriptor; "{fd}" in an argument is that descriptor's
 * number. Both are entered with raw system calls, so that they are the
 * machine's folders and not what the redirector would make of them. */
#define _GNU_SOURCE
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

int __xstat(int, const char *, struct stat *);
int __lxstat(int, const char *, struct stat *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __open_2(const char *, int);
/* The struct stat version these entry points are asked for. */
#if defined(__i386__)
#define STAT_VERSION 3
#else
#define STAT_VERSION 1
#endif
int __openat_2(int, const char *, int);

static void seen_fd(int fd) {
    struct stat st;
    if (fd < 0) {
        printf("err %d\n", errno);
        return;
    }
    fstat(fd, &st);
    printf("ino %llu\n", (unsigned long long)st.st_ino);
    close(fd);
}

static void seen_stat(int rc, const struct stat *st) {
    if (rc != 0)
        printf("err %d\n", errno);
    else
        printf("ino %llu\n", (unsigned long long)st->st_ino);
}

static void seen_rc(long rc) {
    if (rc < 0)
        printf("err %d\n", errno);
    else
        printf("ok\n");
}

static void seen_file(FILE *f) {
    if (f == NULL) {
        printf("err %d\n", errno);
        return;
    }
    seen_fd(dup(fileno(f)));
    fclose(f);
}

static int unix_socket(const char *path, int type, struct sockaddr_un *a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    strncpy(a->sun_path, path, sizeof a->sun_path - 1);
    return socket(AF_UNIX, type, 0);
}

extern char **environ;

/* Runs path by the named call in a child, and says what it printed. */
static void seen_program(const char *name, int dir, const char *path) {
    int out[2];
    char text[256];
    pid_t pid;
    char *argv[] = {(char *)"probe", NULL};
    if (pipe(out) != 0) {
        printf("err %d\n", errno);
        return;
    }
    if (!strcmp(name, "posix_spawn")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawn(&pid, path, &actions, NULL, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            printf("err %d\n", rc);
            close(out[0]);
            close(out[1]);
            return;
        }
    } else if ((pid = fork()) == 0) {
        dup2(out[1], 1);
        if (!strcmp(name, "execv"))
            execv(path, argv);
        else if (!strcmp(name, "execve"))
            execve(path, argv, environ);
        else if (!strcmp(name, "execvp"))
            execvp(path, argv);
        else if (!strcmp(name, "execveat"))
            execveat(dir, path, argv, environ, 0);
        else
            execl(path, "probe", (char *)NULL);
        printf("err %d\n", errno);
        _exit(127);
    }
    close(out[1]);
    ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    waitpid(pid, NULL, 0);
    text[n > 0 ? n : 0] = '\0';
    text[strcspn(text, "\n")] = '\0';
    printf("%s%s\n", strncmp(text, "err ", 4) == 0 ? "" : "text ", text);
}

static void call(const char *name, int dir, char **a) {
    struct stat st;
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    struct utimbuf ub = {1000, 1000};
    struct sockaddr_un addr;
    char text[4096];
    if (!strcmp(name, "open"))
        seen_fd(open(a[0], O_RDONLY));
    else if (!strcmp(name, "open64"))
        seen_fd(open64(a[0], O_RDONLY));
    else if (!strcmp(name, "__open_2"))
        seen_fd(__open_2(a[0], O_RDONLY));
    else if (!strcmp(name, "openat"))
        seen_fd(openat(dir, a[0], O_RDONLY));
    else if (!strcmp(name, "openat64"))
        seen_fd(openat64(dir, a[0], O_RDONLY));
    else if (!strcmp(name, "__openat_2"))
        seen_fd(__openat_2(dir, a[0], O_RDONLY));
    else if (!strcmp(name, "open_nofollow"))
        seen_fd(open(a[0], O_RDONLY | O_NOFOLLOW));
    else if (!strcmp(name, "open_create"))
        seen_fd(open(a[0], O_WRONLY | O_CREAT | O_EXCL, 0600));
    else if (!strcmp(name, "openat_create"))
        seen_fd(openat(dir, a[0], O_WRONLY | O_CREAT, 0600));
    else if (!strcmp(name, "creat"))
        seen_fd(creat(a[0], 0600));
    else if (!strcmp(name, "fopen"))
        seen_file(fopen(a[0], "r"));
    else if (!strcmp(name, "fopen64"))
        seen_file(fopen64(a[0], "r"));
    else if (!strcmp(name, "fopen_write"))
        seen_file(fopen(a[0], "w"));
    else if (!strcmp(name, "freopen"))
        seen_file(freopen(a[0], "r", tmpfile()));
    else if (!strcmp(name, "opendir")) {
        DIR *d = opendir(a[0]);
        if (d == NULL)
            printf("err %d\n", errno);
        else
            seen_fd(dup(dirfd(d)));
        if (d != NULL)
            closedir(d);
    } else if (!strcmp(name, "stat"))
        seen_stat(stat(a[0], &st), &st);
    else if (!strcmp(name, "lstat"))
        seen_stat(lstat(a[0], &st), &st);
    else if (!strcmp(name, "stat64")) {
        struct stat64 s;
        int rc = stat64(a[0], &s);
        st.st_ino = s.st_ino;
        seen_stat(rc, &st);
    } else if (!strcmp(name, "lstat64")) {
        struct stat64 s;
        int rc = lstat64(a[0], &s);
        st.st_ino = s.st_ino;
        seen_stat(rc, &st);
    } else if (!strcmp(name, "__xstat"))
        seen_stat(__xstat(STAT_VERSION, a[0], &st), &st);
    else if (!strcmp(name, "__lxstat"))
        seen_stat(__lxstat(STAT_VERSION, a[0], &st), &st);
    else if (!strcmp(name, "__fxstatat"))
        seen_stat(__fxstatat(STAT_VERSION, dir, a[0], &st, 0), &st);
    else if (!strcmp(name, "fstatat"))
        seen_stat(fstatat(dir, a[0], &st, 0), &st);
    else if (!strcmp(name, "fstatat_nofollow"))
        seen_stat(fstatat(dir, a[0], &st, AT_SYMLINK_NOFOLLOW), &st);
    else if (!strcmp(name, "statx")) {
        struct statx sx;
        int rc = statx(dir, a[0], 0, STATX_INO, &sx);
        st.st_ino = sx.stx_ino;
        seen_stat(rc, &st);
    } else if (!strcmp(name, "access"))
        seen_rc(access(a[0], F_OK));
    else if (!strcmp(name, "pathconf"))
        seen_rc(pathconf(a[0], _PC_NAME_MAX));
    else if (!strcmp(name, "euidaccess"))
        seen_rc(euidaccess(a[0], F_OK));
    else if (!strcmp(name, "faccessat"))
        seen_rc(faccessat(dir, a[0], F_OK, 0));
    else if (!strcmp(name, "readlink") || !strcmp(name, "readlinkat")) {
        ssize_t n = name[8] ? readlinkat(dir, a[0], text, sizeof text - 1)
                            : readlink(a[0], text, sizeof text - 1);
        if (n < 0)
            printf("err %d\n", errno);
        else
            printf("text %.*s\n", (int)n, text);
    } else if (!strcmp(name, "realpath")) {
        char *r = realpath(a[0], text);
        if (r == NULL)
            printf("err %d\n", errno);
        else
            printf("text %s\n", r);
    } else if (!strcmp(name, "truncate"))
        seen_rc(truncate(a[0], 3));
    else if (!strcmp(name, "chmod"))
        seen_rc(chmod(a[0], 0600));
    else if (!strcmp(name, "fchmodat"))
        seen_rc(fchmodat(dir, a[0], 0600, 0));
    else if (!strcmp(name, "chown"))
        seen_rc(chown(a[0], getuid(), getgid()));
    else if (!strcmp(name, "lchown"))
        seen_rc(lchown(a[0], getuid(), getgid()));
    else if (!strcmp(name, "fchownat"))
        seen_rc(fchownat(dir, a[0], getuid(), getgid(), 0));
    else if (!strcmp(name, "utime"))
        seen_rc(utime(a[0], &ub));
    else if (!strcmp(name, "utimes"))
        seen_rc(utimes(a[0], tv));
    else if (!strcmp(name, "lutimes"))
        seen_rc(lutimes(a[0], tv));
    else if (!strcmp(name, "futimesat"))
        seen_rc(futimesat(dir, a[0], tv));
    else if (!strcmp(name, "utimensat"))
        seen_rc(utimensat(dir, a[0], ts, 0));
    else if (!strcmp(name, "unlink"))
        seen_rc(unlink(a[0]));
    else if (!strcmp(name, "unlinkat"))
        seen_rc(unlinkat(dir, a[0], 0));
    else if (!strcmp(name, "remove"))
        seen_rc(remove(a[0]));
    else if (!strcmp(name, "rmdir"))
        seen_rc(rmdir(a[0]));
    else if (!strcmp(name, "mkdir"))
        seen_rc(mkdir(a[0], 0700));
    else if (!strcmp(name, "mkdirat"))
        seen_rc(mkdirat(dir, a[0], 0700));
    else if (!strcmp(name, "mknod"))
        seen_rc(mknod(a[0], S_IFIFO | 0600, 0));
    else if (!strcmp(name, "mknodat"))
        seen_rc(mknodat(dir, a[0], S_IFIFO | 0600, 0));
    else if (!strcmp(name, "mkfifo"))
        seen_rc(mkfifo(a[0], 0600));
    else if (!strcmp(name, "mkfifoat"))
        seen_rc(mkfifoat(dir, a[0], 0600));
    else if (!strcmp(name, "rename"))
        seen_rc(rename(a[0], a[1]));
    else if (!strcmp(name, "renameat"))
        seen_rc(renameat(dir, a[0], dir, a[1]));
    else if (!strcmp(name, "renameat2"))
        seen_rc(renameat2(dir, a[0], dir, a[1], 0));
    else if (!strcmp(name, "link"))
        seen_rc(link(a[0], a[1]));
    else if (!strcmp(name, "linkat"))
        seen_rc(linkat(dir, a[0], dir, a[1], 0));
    else if (!strcmp(name, "symlink"))
        seen_rc(symlink("made-here", a[1]));
    else if (!strcmp(name, "symlinkat"))
        seen_rc(symlinkat("made-here", dir, a[1]));
    else if (!strcmp(name, "bind")) {
        int fd = unix_socket(a[0], SOCK_DGRAM, &addr);
        seen_rc(bind(fd, (struct sockaddr *)&addr, sizeof addr));
        close(fd);
    } else if (!strcmp(name, "connect")) {
        int fd = unix_socket(a[0], SOCK_STREAM, &addr);
        int rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
        if (rc == 0)
            rc = (int)write(fd, "probe", 5);
        seen_rc(rc);
        close(fd);
    } else if (!strcmp(name, "sendto")) {
        int fd = unix_socket(a[0], SOCK_DGRAM, &addr);
        seen_rc(sendto(fd, "probe", 5, 0, (struct sockaddr *)&addr, sizeof addr));
        close(fd);
    } else if (!strcmp(name, "sendmsg")) {
        int fd = unix_socket(a[0], SOCK_DGRAM, &addr);
        struct iovec iov = {"probe", 5};
        struct msghdr m = {&addr, sizeof addr, &iov, 1, NULL, 0, 0};
        seen_rc(sendmsg(fd, &m, 0));
        close(fd);
    } else if (!strcmp(name, "sendmmsg")) {
        int fd = unix_socket(a[0], SOCK_DGRAM, &addr);
        struct iovec iov = {"probe", 5};
        struct mmsghdr m = {{&addr, sizeof addr, &iov, 1, NULL, 0, 0}, 0};
        seen_rc(sendmmsg(fd, &m, 1, 0) == 1 ? 0 : -1);
        close(fd);
    } else if (!strcmp(name, "mkstemp") || !strcmp(name, "mkostemps") || !strcmp(name, "mkdtemp")) {
        /* The name made, as the caller's template now holds it. */
        snprintf(text, sizeof text, "%s%s", a[0], name[2] == 'o' ? ".x" : "");
        int ok;
        if (!strcmp(name, "mkdtemp")) {
            ok = mkdtemp(text) != NULL;
        } else {
            int fd = name[2] == 'o' ? mkostemps(text, 2, O_CLOEXEC) : mkstemp(text);
            ok = fd >= 0;
            if (ok)
                close(fd);
        }
        if (!ok)
            printf("err %d\n", errno);
        else
            printf("text %s\n", strrchr(text, '/') ? strrchr(text, '/') + 1 : text);
    } else if (!strcmp(name, "execv") || !strcmp(name, "execve") || !strcmp(name, "execvp") ||
               !strcmp(name, "execveat") || !strcmp(name, "execl") || !strcmp(name, "posix_spawn"))
        seen_program(name, dir, a[0]);
    else
        printf("unknown %s\n", name);
}

int main(void) {
    char line[8192];
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        char *field[8] = {0};
        int n = 0;
        for (char *p = strtok(line, "\t"); p != NULL && n < 8; p = strtok(NULL, "\t"))
            field[n++] = p;
        if (n < 4) {
            printf("bad line\n");
            continue;
        }
        int dirfd = AT_FDCWD;
        if (strcmp(field[1], "-") != 0)
            dirfd = (int)syscall(SYS_openat, AT_FDCWD, field[1], O_RDONLY | O_DIRECTORY);
        char args[4][4096];
        char *a[4] = {args[0], args[1], args[2], args[3]};
        for (int i = 0; i < 4; ++i) {
            const char *src = i + 3 < n ? field[i + 3] : "";
            const char *mark = strstr(src, "{fd}");
            if (mark != NULL)
                snprintf(args[i], sizeof args[i], "%.*s%d%s", (int)(mark - src), src, dirfd,
                         mark + 4);
            else
                snprintf(args[i], sizeof args[i], "%s", src);
        }
        if (strcmp(field[0], "-") != 0 && syscall(SYS_chdir, field[0]) != 0) {
            printf("err chdir %d\n", errno);
        } else {
            call(field[2], dirfd, a);
        }
        syscall(SYS_chdir, "/");
        if (dirfd >= 0)
            close(dirfd);
    }
    return 0;
}
