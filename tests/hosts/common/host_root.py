"""A private root for a real file server under test: the library's fixed
paths redirected there by kovaroot, kovalogd receiving in it (records and
syslog), the build installed in it when a test needs the installed files;
and the test case that makes one per test.

Builds on the dev tools' test pieces (tests/tools/tools_fixture.py: the
kovalogd runner and the database reads), found through PYTHONPATH. CTest
sets KOVALOGD, KOVAROOT (the build's kovaroot), BUILD_DIR (the tree to
install from) and CMAKE_COMMAND.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from tools_fixture import KOVAROOT, TIMEOUT, Daemon, make_root_folders, query, wait_for_count

BUILD_DIR = os.environ.get("BUILD_DIR", ".")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# Where kovaroot lands in a prefix.
INSTALLED_KOVAROOT = os.environ.get("INSTALLED_KOVAROOT", "bin/kovaroot")

# The identity a server runs as when the tests themselves run as root: a
# server's workers never run as root, and nothing here needs it.
UNPRIVILEGED_ID = 65534


class HostRoot:
    """A short directory under /tmp (a socket path holds 107 bytes) with the
    library's directories, kovalogd listening in it, and room for a server."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        make_root_folders(self.path)
        self.daemons = []
        self.prefix = None

    def join(self, *names):
        return os.path.join(self.path, *names)

    @property
    def daemon(self):
        """The kovalogd started last."""
        return self.daemons[-1]

    def start_kovalogd(self, syslog=True, db=None):
        """kovalogd on ROOT/var/run/kovalogd, and with syslog on
        ROOT/var/run/syslog as well; db: its database, if not the default.
        One started after another stopped binds the same sockets anew."""
        daemon = Daemon(self.path, syslog=syslog, db=db)
        self.daemons.append(daemon)
        return daemon.wait_ready()

    def stop_kovalogd(self, daemon=None):
        """Stops kovalogd (the last started) once it has stored everything
        it received."""
        daemon = daemon or self.daemon
        if daemon.process.poll() is None:
            code = daemon.stop()
            if code != 0:
                raise AssertionError("kovalogd exited with %d:\n%s" % (
                    code, "\n".join(daemon.stderr_lines)))

    def records(self, daemon=None, at_least=0):
        """The transfer records kovalogd (the last started) stored, once at
        least at_least have arrived and it has stopped: a stopped kovalogd has
        stored everything it received."""
        daemon = daemon or self.daemon
        wait_for_count(daemon.db, "transfer_records", at_least)
        self.stop_kovalogd(daemon)
        return query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")

    def syslog_messages(self, daemon=None):
        return query((daemon or self.daemon).db, "SELECT * FROM syslog_messages ORDER BY id")

    def install(self, components):
        """Installs the build's components into ROOT/prefix: what a server
        loads from there is readable by it wherever the build tree lies."""
        self.prefix = self.join("prefix")
        for component in components:
            subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix,
                            "--component", component],
                           check=True, capture_output=True, timeout=TIMEOUT)
        return self.prefix

    def under_kovaroot(self, command, kovaroot=KOVAROOT):
        """COMMAND with the library's fixed paths redirected into this root."""
        return [kovaroot, self.path] + list(command)

    def hand_to_server(self, directory):
        """Lets a server that runs unprivileged reach the sockets, and gives
        it directory (below the root) for its own files."""
        for folder in (self.path, self.join("var"), self.join("var/run")):
            os.chmod(folder, 0o755)
        if os.geteuid() != 0:
            return
        for folder, _, files in os.walk(directory):
            os.chown(folder, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
            for name in files:
                os.chown(os.path.join(folder, name), UNPRIVILEGED_ID, UNPRIVILEGED_ID)

    def unprivileged(self, command):
        """COMMAND under the installed kovaroot (see install), and as an
        unprivileged user when the tests run as root."""
        wrapped = self.under_kovaroot(command, os.path.join(self.prefix, INSTALLED_KOVAROOT))
        if os.geteuid() == 0:
            wrapped = ["setpriv", "--reuid=%d" % UNPRIVILEGED_ID, "--regid=%d" % UNPRIVILEGED_ID,
                       "--clear-groups", "--"] + wrapped
        return wrapped

    def remove(self):
        for daemon in self.daemons:
            if daemon.process.poll() is None:
                daemon.kill()
        shutil.rmtree(self.path, ignore_errors=True)


class HostTestCase(unittest.TestCase):
    """Each test gets a HostRoot (self.root), removed after the test; a
    server whose kill the test registers with addCleanup goes first."""

    ROOT_PREFIX = "kvh"

    def setUp(self):
        self.root = HostRoot(self.ROOT_PREFIX)
        self.addCleanup(self.root.remove)
