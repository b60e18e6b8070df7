"""smbd with vfs_kovalog, driven by Samba's own clients, inside a user, mount
and network namespace that the test process makes for itself (no root
needed): the module is added to a copy of smbd's module folder mounted over
the real one, the users live in a private passwd file and passdb, and smbd
listens on 127.0.0.1:445 of the namespace's own loopback, since smbcacls has
no port option. kovalogd stores the records in the test's HostRoot, where
kovaroot redirects the library's fixed paths to.

The programs come from the environment CTest sets: KOVALOGD, KOVAROOT,
KOVALOG_SMBD, KOVALOG_SAMBA_MODULE (the built kovalog.so),
KOVALOG_SAMBA_MODULE_DIR (smbd's module folder) and KOVALOG_SETGROUPS_SHIM.
"""
import atexit
import base64
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from host_root import HostTestCase
from host_server import ServerProcess, wait_for_server
from tools_fixture import TIMEOUT

SMBD = os.environ.get("KOVALOG_SMBD", "smbd")
MODULE = os.environ.get("KOVALOG_SAMBA_MODULE", "")
MODULE_DIR = os.environ.get("KOVALOG_SAMBA_MODULE_DIR", "")
SETGROUPS_SHIM = os.environ.get("KOVALOG_SETGROUPS_SHIM", "")
# Makes smbd copy by reads and writes, as between file systems.
EXDEV_COPY_SHIM = os.environ.get("KOVALOG_EXDEV_COPY_SHIM", "")
# Makes smbd's I/O threads' writes and the module's short sleeps slow.
SLOW_MACHINE_SHIM = os.environ.get("KOVALOG_SLOW_MACHINE_SHIM", "")

USERS = ("alice", "bob")
PASSWORD = "kovalog-test-1"
SHARE = "share"
LEVEL_FILE = "usr/kova/etc/xferloglevel.conf"
SMB_PROTOCOL = 5


# Set to the pid that unshare made the namespaces for (it keeps its pid
# through its exec of the test file again).
NAMESPACES_MADE_FOR = "KOVALOG_SAMBA_NAMESPACES_FOR"


def in_own_namespaces():
    """True in the user, mount and network namespaces made for this process."""
    return os.environ.get(NAMESPACES_MADE_FOR) == str(os.getpid())


def main():
    """Runs the calling test file's cases in namespaces of its own: the
    mounts below must never reach the machine's own mount table."""
    if not in_own_namespaces():
        os.environ[NAMESPACES_MADE_FOR] = str(os.getpid())
        os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--mount", "--net",
                              sys.executable] + sys.argv)
    unittest.main()


class Namespace:
    """What every smbd of this process shares: loopback up, the users, and
    smbd's module folder with the module in it."""

    _ready = False
    _mounted = []

    @classmethod
    def enter(cls):
        if cls._ready:
            return
        if not in_own_namespaces():
            raise AssertionError("not in a private namespace: run the file itself")
        cls.folder = tempfile.mkdtemp(prefix="kvsmbns", dir="/tmp")
        atexit.register(cls._leave)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls._mount_users()
        cls._mount_modules()
        cls._ready = True

    @classmethod
    def _leave(cls):
        for target in reversed(cls._mounted):
            # Samba's bindings may still hold a library from the module
            # folder: then it is detached, and goes once they let go.
            if subprocess.run(["umount", target], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", target], check=False)
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def _bind(cls, source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)
        cls._mounted.append(target)

    @classmethod
    def _mount_users(cls):
        # One id is mapped: every user is it, under a name of its own.
        for name, line in (("passwd", "%s:x:0:0::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", None)):
            copy = os.path.join(cls.folder, name)
            shutil.copyfile("/etc/" + name, copy)
            if line:
                with open(copy, "a") as out:
                    out.writelines(line % user for user in USERS)
            cls._bind(copy, "/etc/" + name)

    @classmethod
    def _mount_modules(cls):
        copy = os.path.join(cls.folder, "modules")
        shutil.copytree(MODULE_DIR, copy, symlinks=True)
        os.makedirs(os.path.join(copy, "vfs"), exist_ok=True)
        shutil.copyfile(MODULE, os.path.join(copy, "vfs", "kovalog.so"))
        cls._bind(copy, MODULE_DIR)


def processes_in_namespace():
    """The pids of the processes that share this one's network namespace:
    the ones the tests started, and their children."""
    own = os.readlink("/proc/self/ns/net")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % entry) == own:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


class Record:
    """One transfer record as it reached the daemon, split into its columns."""

    def __init__(self, raw):
        text = raw.decode()
        self.protocol = int(text[1:text.index(">")])
        columns = text[text.index(">") + 1:].split("\t")
        self.ip, self.user, self.event, size, self.path, is_dir = columns[:6]
        self.size, self.is_dir = int(size), int(is_dir)
        self.acl = base64.b64decode(columns[6]) if len(columns) > 6 else None

    def key(self):
        return (self.user, self.event, self.size, self.path, self.is_dir)

    def __repr__(self):
        return "Record%r" % (self.key(),)


class SambaTestCase(HostTestCase):
    """Each test: a HostRoot, kovalogd, and an smbd of its own."""

    ROOT_PREFIX = "kvsmb"
    # More [global] lines, for smbd and the clients (which read the same file).
    GLOBAL_OPTIONS = ""
    # More libraries preloaded into smbd.
    PRELOAD = ()

    def setUp(self):
        Namespace.enter()
        super().setUp()
        for directory in ("samba", SHARE):
            os.makedirs(self.root.join(directory))
        self.share = os.path.realpath(self.root.join(SHARE))
        self.smb_conf = self.root.join("smb.conf")
        self.smbd_log = self.root.join("samba/smbd.log")
        self.daemon = self.root.start_kovalogd()
        self.smbd = None
        self.addCleanup(self.stop_smbd)

    def write_level_file(self, text):
        with open(self.root.join(LEVEL_FILE), "w") as out:
            out.write(text)

    def write_smb_conf(self):
        state = self.root.join("samba")
        with open(self.smb_conf, "w") as conf:
            conf.write("""[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  lock directory = {state}/lock
  state directory = {state}/state
  cache directory = {state}/cache
  private dir = {state}/private
  pid directory = {state}/pid
  ncalrpc dir = {state}/ncalrpc
  passdb backend = tdbsam:{state}/private/passdb.tdb
  log file = {log}
  max log size = 0
  log level = 1
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
{options}
[{share_name}]
  path = {share}
  read only = no
  vfs objects = kovalog
""".format(state=state, log=self.smbd_log, share=self.share, share_name=SHARE,
           options=self.GLOBAL_OPTIONS))
        for name in ("lock", "state", "cache", "private", "pid", "ncalrpc"):
            os.makedirs(os.path.join(state, name), exist_ok=True)

    def start_smbd(self):
        self.write_smb_conf()
        for user in USERS:
            subprocess.run(["smbpasswd", "-c", self.smb_conf, "-s", "-a", user],
                           input="%s\n%s\n" % (PASSWORD, PASSWORD), text=True,
                           capture_output=True, check=True, timeout=TIMEOUT)
        environment = dict(os.environ, LD_PRELOAD=" ".join((SETGROUPS_SHIM,) + self.PRELOAD))
        # smbd ends by signalling its whole process group: the one of the
        # session made for it (it is told not to make one of its own).
        self.smbd = ServerProcess(
            self.root.under_kovaroot([SMBD, "--foreground", "--no-process-group",
                                      "--configfile=" + self.smb_conf]),
            self.root.join("samba/output.log"), environment)
        if not wait_for_server(self.smbd, 445, "smbd"):
            raise AssertionError("smbd exited with %d:\n%s" % (self.smbd.process.returncode,
                                                               self.smbd_messages()))

    def stop_smbd(self):
        """smbd, then whatever it left in the namespace (session processes,
        helpers), by their pids; kovalogd goes on."""
        if self.smbd is None:
            return
        self.smbd.stop()
        self.smbd = None
        keep = {self.daemon.process.pid}
        for pid in processes_in_namespace():
            if pid not in keep:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def smbd_messages(self):
        try:
            with open(self.smbd_log, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def client(self, program, arguments, user=USERS[0], check=True):
        command = [program, "--configfile=" + self.smb_conf, "-U", "%s%%%s" % (user, PASSWORD)]
        command += arguments
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, errors="replace", timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (command, result.returncode,
                                                        result.stdout, result.stderr))
        return result

    def smbclient(self, commands, user=USERS[0], check=True):
        """One session that runs the commands, stopping at the first error."""
        return self.client("smbclient", ["-E", "//127.0.0.1/" + SHARE, "-c", "; ".join(commands)],
                           user=user, check=check)

    def smbcacls(self, name, *arguments, user=USERS[0], check=True):
        return self.client("smbcacls", ["--numeric", "//127.0.0.1/" + SHARE, name] + list(arguments),
                           user=user, check=check)

    def local_file(self, name, size):
        """A file of size bytes outside the share, for puts."""
        path = self.root.join(name)
        # Byte i is (i * 7 + 3) % 251, made by repeating its period rather
        # than byte by byte, which takes seconds for the largest puts.
        pattern = bytes((i * 7 + 3) % 251 for i in range(251))
        with open(path, "wb") as out:
            out.write((pattern * (size // len(pattern) + 1))[:size])
        return path

    def share_path(self, name):
        return os.path.join(self.share, name)

    def records(self):
        """Every record kovalogd received, once it stored them all: the
        daemon is stopped first (it stores what is queued)."""
        self.stop_smbd()
        records = [Record(bytes(row["raw"])) for row in self.root.records(self.daemon)]
        for record in records:
            self.assertEqual(record.protocol, SMB_PROTOCOL, record)
            self.assertEqual(record.ip, "127.0.0.1", record)
        return records


def run_in_parallel(functions):
    """Runs each function in a thread of its own; raises the first failure."""
    failures = []

    def run(function):
        try:
            function()
        except BaseException as failure:  # reported below, in this thread
            failures.append(failure)

    threads = [threading.Thread(target=run, args=(f,)) for f in functions]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
