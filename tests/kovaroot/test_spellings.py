"""Every spelling of a fixed path, through every call that names a path,
reaches ROOT under kovaroot and never the machine's own file.

The test re-runs itself in a user and mount namespace of its own, where the
machine's fixed paths (/run, for /var/run; /usr/kova/etc; /var/packages;
/dev/log) are overlays holding sentinels: files, folders, links and live
sockets that ROOT holds as well, with other inodes. path_probe makes each
call under kovaroot and says what it reached; after each call the sentinels
must be as they were, and ROOT must show the call's effect.

    KOVAROOT=... PATH_PROBE=... python3 test_spellings.py
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

KOVAROOT = os.environ["KOVAROOT"]
PROBE = os.environ["PATH_PROBE"]

FOLDERS = ["/usr/kova/etc", "/var/packages/EventDepot/etc"]
SUBJECT = {"/usr/kova/etc": "xferloglevel.conf", "/var/packages/EventDepot/etc": "client.conf"}
SOCKETS = {"/var/run/syslog": socket.SOCK_STREAM, "/var/run/kovalogd": socket.SOCK_DGRAM,
           "/dev/log": socket.SOCK_DGRAM}

# The calls on a file in a fixed folder, by what shows that they reached it.
LOOK = ["open", "open64", "__open_2", "openat", "openat64", "__openat_2", "open_nofollow",
        "fopen", "fopen64", "freopen", "stat", "lstat", "stat64", "lstat64", "__xstat",
        "__lxstat", "__fxstatat", "fstatat", "fstatat_nofollow", "statx"]
STAT_ONLY = ["stat", "lstat", "stat64", "lstat64", "__xstat", "__lxstat", "__fxstatat",
             "fstatat", "fstatat_nofollow", "statx"]
EXISTS = ["access", "euidaccess", "faccessat", "pathconf"]
CHANGE_SUBJECT = ["truncate", "chmod", "fchmodat", "chown", "lchown", "fchownat", "utime",
                  "utimes", "lutimes", "futimesat", "utimensat", "unlink", "unlinkat", "remove"]
CHANGE_SOCKET = ["chmod", "fchmodat", "chown", "lchown", "fchownat", "utime", "utimes",
                 "lutimes", "futimesat", "utimensat", "unlink", "unlinkat", "remove"]
CREATE = ["mkdir", "mkdirat", "mknod", "mknodat", "mkfifo", "mkfifoat", "creat", "open_create",
          "openat_create", "fopen_write"]
TWO_PATHS = ["rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat"]
AT_CALLS = {"openat", "openat64", "__openat_2", "__fxstatat", "fstatat", "fstatat_nofollow",
            "statx", "faccessat", "fchmodat", "fchownat", "futimesat", "utimensat", "unlinkat",
            "mkdirat", "mknodat", "mkfifoat", "openat_create", "renameat", "renameat2", "linkat",
            "symlinkat", "readlinkat", "execveat"}


def spellings(path, scratch, at_call):
    """(name, cwd, dirfd folder, path) for each way of naming path."""
    folder, name = os.path.split(path)
    link = os.path.join(scratch, "link" + folder.replace("/", "_"))
    if not os.path.lexists(link):
        os.symlink(folder, link)
    parts = path.strip("/").split("/")
    rows = [
        ("as spelt", "-", "-", path),
        ("doubled slashes", "-", "-", path.replace("/", "//")),
        ("dot components", "-", "-", "/" + "/./".join(parts) + ("/." if path.endswith("/") else "")),
        ("dot-dot components", "-", "-",
         "/" + "/".join(p if i == len(parts) - 1 else f"{p}/../{p}" for i, p in enumerate(parts))),
        ("through /proc/self/root", "-", "-", "/proc/self/root" + path),
        ("relative to /", "/", "-", path[1:]),
        ("relative to its folder", folder, "-", name),
        ("through a descriptor's /proc link", "-", folder, "/proc/self/fd/{fd}/" + name),
        ("through a link to its folder", "-", "-", os.path.join(link, name)),
    ]
    if path.startswith("/var/run/"):
        rows.append(("through /run", "-", "-", "/run/" + path[len("/var/run/"):]))
        rows.append(("/run/../var/run", "-", "-", "/run/../var/run/" + path[len("/var/run/"):]))
    if at_call:
        rows.append(("relative to its folder's descriptor", "-", folder, name))
        rows.append(("relative to a descriptor of /", "-", "/", path[1:]))
    return rows


def make_socket(path, kind):
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(path)
    if kind == socket.SOCK_STREAM:
        s.listen(16)
    s.setblocking(False)
    return s


class World:
    """One side: the machine's sentinels (prefix "") or ROOT's copies."""

    def __init__(self, prefix, tag):
        self.prefix, self.tag, self.sockets = prefix, tag, {}

    def at(self, path):
        return self.prefix + path

    def build(self):
        for s in self.sockets.values():
            s.close()
        self.sockets = {}
        for folder in FOLDERS:
            top = self.at("/" + folder.strip("/").split("/")[0] + "/" + folder.strip("/").split("/")[1])
            shutil.rmtree(top, ignore_errors=True)
            os.makedirs(self.at(folder))
            with open(self.at(folder + "/" + SUBJECT[folder]), "w") as f:
                f.write(self.tag + "\n")
            os.mkdir(self.at(folder + "/emptydir"))
            os.symlink(self.tag + "-target", self.at(folder + "/link"))
            program = self.at(folder + "/program")
            with open(program, "w") as f:
                f.write(f"#!/bin/sh\necho {self.tag}\n")
            # Only ROOT's may run: an exec that reached the machine's fails,
            # though the shell would read either script through a moved open().
            os.chmod(program, 0o755 if self.tag == "root" else 0o644)
            if self.tag == "root":
                open(self.at(folder + "/rootonly"), "w").close()
        for path, kind in SOCKETS.items():
            where = self.at(path)
            os.makedirs(os.path.dirname(where), exist_ok=True)
            if os.path.lexists(where):
                os.unlink(where)
            self.sockets[path] = make_socket(where, kind)

    def snapshot(self):
        seen = {}
        tops = [self.at(p) for p in ("/usr/kova", "/var/packages")] + [self.at(p) for p in SOCKETS]
        for top in tops:
            for base, dirs, files in os.walk(top) if os.path.isdir(top) else [("", [], [top])]:
                for entry in [base] + [os.path.join(base, e) for e in dirs + files]:
                    if not entry or not os.path.lexists(entry):
                        continue
                    st = os.lstat(entry)
                    seen[entry] = (st.st_ino, st.st_mode, st.st_size, st.st_nlink, st.st_mtime_ns,
                                   st.st_ctime_ns, st.st_uid, st.st_gid)
        return seen

    def inode(self, path):
        return os.lstat(self.at(path)).st_ino

    def received(self, path):
        s = self.sockets[path]
        try:
            if s.type == socket.SOCK_STREAM:
                conn, _ = s.accept()
                conn.close()
            else:
                s.recv(4096)
            return True
        except BlockingIOError:
            return False


def in_namespace(scratch):
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    over = os.path.join(scratch, "over")
    os.mkdir(over)
    subprocess.run(["mount", "-t", "tmpfs", "sentinels", over], check=True)
    for top in ("/run", "/usr", "/var"):
        upper, work = over + top + ".upper", over + top + ".work"
        os.mkdir(upper)
        os.mkdir(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={top},upperdir={upper},workdir={work}", top], check=True)
    # /dev: a tmpfs holding the sentinel and /dev/null.
    open(over + "/null", "w").close()
    subprocess.run(["mount", "--bind", "/dev/null", over + "/null"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "private-dev", "/dev"], check=True)
    open("/dev/null", "w").close()
    subprocess.run(["mount", "--bind", over + "/null", "/dev/null"], check=True)

    root = os.path.join(scratch, "root")
    os.mkdir(root)
    machine, rooted = World("", "sentinel"), World(root, "root")
    machine.build()
    rooted.build()
    baseline = {side: side.snapshot() for side in (machine, rooted)}

    probe = subprocess.Popen([KOVAROOT, root, PROBE], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    failures, rows = [], 0

    def run(call, cwd, dirfd, *args):
        probe.stdin.write("\t".join([cwd, dirfd, call] + list(args)) + "\n")
        probe.stdin.flush()
        return probe.stdout.readline().strip()

    def check(what, call, spelling, answer, good):
        nonlocal rows
        rows += 1
        problems = []
        if machine.snapshot() != baseline[machine]:
            problems.append("a sentinel changed")
        if not good:
            problems.append("ROOT not reached")
        if problems:
            failures.append(f"{call} on {what} {spelling[0]} ({spelling[3]}): {answer}: "
                            + ", ".join(problems))
        if machine.snapshot() != baseline[machine] or rooted.snapshot() != baseline[rooted]:
            machine.build()
            rooted.build()
            baseline[machine], baseline[rooted] = machine.snapshot(), rooted.snapshot()

    def rows_for(call, path):
        return spellings(path, scratch, call in AT_CALLS)

    def changed_root():
        return rooted.snapshot() != baseline[rooted]

    for folder in FOLDERS:
        subject = folder + "/" + SUBJECT[folder]
        for call in LOOK:
            for sp in rows_for(call, subject):
                answer = run(call, sp[1], sp[2], sp[3])
                check(subject, call, sp, answer, answer == f"ino {rooted.inode(subject)}")
        for sp in rows_for("opendir", folder):
            answer = run("opendir", sp[1], sp[2], sp[3])
            check(folder, "opendir", sp, answer, answer == f"ino {rooted.inode(folder)}")
        # The library's own spelling of the folder, its slash included, right
        # after a longer moved path has filled the call's buffer.
        for call in ("stat", "opendir"):
            run(call, "-", "-", folder + "/" + "x" * 200)
            spelt = ("as the library spells it", "-", "-", folder + "/")
            answer = run(call, *spelt[1:])
            check(folder + "/", call, spelt, answer, answer == f"ino {rooted.inode(folder)}")
        for call in EXISTS:
            for sp in rows_for(call, folder + "/rootonly"):
                answer = run(call, sp[1], sp[2], sp[3])
                check(folder + "/rootonly", call, sp, answer, answer == "ok")
        for call in ("readlink", "readlinkat"):
            for sp in rows_for(call, folder + "/link"):
                answer = run(call, sp[1], sp[2], sp[3])
                check(folder + "/link", call, sp, answer, answer == "text root-target")
        for call in ("execv", "execve", "execvp", "execveat", "execl", "posix_spawn"):
            for sp in rows_for(call, folder + "/program"):
                if call == "execvp" and "/" not in sp[3]:
                    continue  # a bare name is searched in PATH
                answer = run(call, sp[1], sp[2], sp[3])
                check(folder + "/program", call, sp, answer, answer == "text root")
        for sp in rows_for("realpath", subject):
            answer = run("realpath", sp[1], sp[2], sp[3])
            check(subject, "realpath", sp, answer, answer == f"text {root}{subject}")
        for call in CHANGE_SUBJECT:
            for sp in rows_for(call, subject):
                answer = run(call, sp[1], sp[2], sp[3])
                check(subject, call, sp, answer, answer == "ok" and changed_root())
        for sp in rows_for("rmdir", folder + "/emptydir"):
            answer = run("rmdir", sp[1], sp[2], sp[3])
            check(folder + "/emptydir", "rmdir", sp, answer,
                  answer == "ok" and not os.path.exists(rooted.at(folder + "/emptydir")))
        for call in CREATE:
            for sp in rows_for(call, folder + "/made"):
                answer = run(call, sp[1], sp[2], sp[3])
                check(folder + "/made", call, sp, answer,
                      answer.split()[0] in ("ok", "ino") and os.path.lexists(rooted.at(folder + "/made")))
        # A template: the name made in ROOT is the one the caller is given.
        for call in ("mkstemp", "mkostemps", "mkdtemp"):
            for sp in rows_for(call, folder + "/madeXXXXXX"):
                answer = run(call, sp[1], sp[2], sp[3])
                made = answer[len("text "):]
                check(folder + "/madeXXXXXX", call, sp, answer,
                      answer.startswith("text made") and not made.startswith("madeXXXXXX")
                      and os.path.lexists(rooted.at(folder + "/" + made)))
        for call in TWO_PATHS:
            pairs = zip(rows_for(call, subject), rows_for(call, folder + "/made"))
            for sp, to in pairs:
                answer = run(call, sp[1], sp[2], sp[3], to[3])
                check(subject, call, sp, answer,
                      answer == "ok" and os.path.lexists(rooted.at(folder + "/made")))

    for path, kind in SOCKETS.items():
        for call in STAT_ONLY:
            for sp in rows_for(call, path):
                answer = run(call, sp[1], sp[2], sp[3])
                check(path, call, sp, answer, answer == f"ino {rooted.inode(path)}")
        for call in CHANGE_SOCKET:
            for sp in rows_for(call, path):
                answer = run(call, sp[1], sp[2], sp[3])
                check(path, call, sp, answer, answer == "ok" and changed_root())
        # A server that removes a stale socket, then binds its own.
        for sp in rows_for("bind", path):
            os.unlink(rooted.at(path))
            baseline[rooted] = rooted.snapshot()
            answer = run("bind", sp[1], sp[2], sp[3])
            check(path, "bind", sp, answer, answer == "ok" and os.path.exists(rooted.at(path)))
            rooted.build()
            baseline[rooted] = rooted.snapshot()
        sends = ["connect"] if kind == socket.SOCK_STREAM else ["sendto", "sendmsg", "sendmmsg"]
        for call in sends:
            for sp in rows_for(call, path):
                answer = run(call, sp[1], sp[2], sp[3])
                reached_machine = machine.received(path)
                check(path, call, sp, answer + (" (the sentinel received it)" if reached_machine else ""),
                      answer == "ok" and rooted.received(path) and not reached_machine)

    probe.stdin.close()
    probe.wait()
    print(f"{rows} calls checked")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures or rows == 0 else 0


def main():
    if len(sys.argv) > 1:
        sys.exit(in_namespace(sys.argv[1]))
    scratch = tempfile.mkdtemp(prefix="kvs.", dir="/tmp")
    try:
        status = subprocess.run(["unshare", "-r", "-m", sys.executable, "-B", __file__, scratch]).returncode
    finally:
        # The namespace and its mounts are gone with the child: nothing of
        # the machine is mounted under scratch any more.
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(status)


main()
