"""Shared pieces of the tests of the modules in hosts/: a real server run in a
user namespace of its own (no root needed: chroot, bind mounts and binding
work there), with the library's fixed paths under kovaroot, against kovalogd
in a private root; and what kovalogd stored.

The private root, kovalogd and its database come from the dev tools' fixture
(tests/tools/tools_fixture.py); CTest puts both folders on PYTHONPATH and sets
KOVALOGD, KOVALOG and KOVAROOT.
"""
import os
import signal
import subprocess
import unittest

from tools_fixture import KOVAROOT, TIMEOUT, ToolTestCase, query, wait_for_count, wait_until

IN_NAMESPACE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "in_namespace.sh")


def user_namespaces_work():
    result = subprocess.run(["unshare", "-r", "-m", "true"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=TIMEOUT)
    return result.returncode == 0


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def unix_socket_inodes(pid):
    """The socket inodes among a process's descriptors."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:["):-1]))
    return inodes


def unix_peers(inodes):
    """{inode: peer path} for the connected Unix sockets among inodes whose
    peer is bound to a path, as ss(8) reports them."""
    out = subprocess.run(["ss", "-x", "-a", "-n"], capture_output=True, text=True,
                         check=True, timeout=TIMEOUT).stdout
    bound = {}
    pairs = []
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 8:
            continue
        local, local_inode, peer_inode = fields[4], int(fields[5]), fields[7]
        if local != "*":
            bound[local_inode] = local
        pairs.append((local_inode, int(peer_inode) if peer_inode.isdigit() else None))
    return {inode: bound[peer] for inode, peer in pairs if inode in inodes and peer in bound}


class NamespacedServer:
    """A server run under kovaroot in a user and mount namespace of its own,
    started and stopped by its pid. binds are (source, target) folders
    bind-mounted read-only inside the namespace before the server starts."""

    def __init__(self, root, command, log, binds=()):
        arguments = ["unshare", "-r", "-m", IN_NAMESPACE]
        for source, target in binds:
            arguments += ["--bind-ro", source, target]
        arguments += ["--", KOVAROOT, root] + list(command)
        self.log = log
        with open(log, "wb") as out:
            # unshare and the wrapper exec the server: this pid is the server's.
            self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.process.pid

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(TIMEOUT)

    def wait_for_no_sessions(self):
        wait_until(lambda: not children(self.pid), "the sessions to end")


class HostTestCase(ToolTestCase):
    """A private root with kovalogd; servers are stopped before it."""

    def setUp(self):
        if not user_namespaces_work():
            raise unittest.SkipTest("user namespaces are not available (unshare -r -m)")
        super().setUp()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            if server.process.poll() is None:
                server.process.kill()
                server.process.wait(TIMEOUT)
        super().tearDown()

    def records(self, daemon, expected):
        """The transfer records, once expected have arrived and the daemon has
        stopped: a stopped kovalogd has stored everything it received."""
        wait_for_count(daemon.db, "transfer_records", expected)
        if daemon.process.poll() is None:
            self.assertEqual(daemon.stop(), 0)
        return query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")

    @staticmethod
    def syslog_messages(daemon):
        return query(daemon.db, "SELECT * FROM syslog_messages ORDER BY id")
