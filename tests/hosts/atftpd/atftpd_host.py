"""The patched atftpd in user, mount and network namespaces of the test
process's own (no root needed), driven by real TFTP clients.

A test file calls main(): it runs its cases again inside `unshare -r -m -n`,
where loopback is brought up, the TCP wrappers' files (/etc/hosts.allow and
/etc/hosts.deny, which the server reads) are replaced by the test's own, and
port 69 is free. The server is started as inetd or systemd's socket unit
start it: the listening socket, IPv6 and IPv4 at once, on its standard
input. Its transfers record through the library under kovaroot, to kovalogd
in the test's root.

ATFTPD (the patched server built by the tree) comes from the environment
CTest sets.
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from host_root import HostTestCase
from host_server import ServerProcess
from tools_fixture import TIMEOUT, wait_until

ATFTPD = os.environ.get("ATFTPD", "atftpd")
TFTP_PORT = 69
USER = "anonymous"
ADDRESSES = {"127.0.0.1": "127.0.0.1", "::1": "::1"}
# The server gives up on a silent client after 5 retries of this many seconds.
RETRY_TIMEOUT = 1
# TFTP's block without a blksize option.
SEGMENT = 512

NAMESPACES_MADE_FOR = "KOVALOG_ATFTPD_NAMESPACES_FOR"
WRAPPER_FILES = ("/etc/hosts.allow", "/etc/hosts.deny")


def main():
    """Runs the calling test file's cases in namespaces of their own."""
    if os.environ.get(NAMESPACES_MADE_FOR) != str(os.getpid()):
        os.environ[NAMESPACES_MADE_FOR] = str(os.getpid())
        os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--mount", "--net",
                              sys.executable] + sys.argv)
    Namespace.enter()
    unittest.main(verbosity=2)


class Namespace:
    """Loopback up, and the TCP wrappers' files the test's own (empty: every
    client allowed), bind-mounted over the machine's in this namespace only."""

    wrapper_files = {}

    @classmethod
    def enter(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.folder = tempfile.mkdtemp(prefix="kvtftpns", dir="/tmp")
        atexit.register(cls._leave)
        for path in WRAPPER_FILES:
            copy = os.path.join(cls.folder, os.path.basename(path))
            open(copy, "w").close()
            if not os.path.exists(path):
                continue
            subprocess.run(["mount", "--bind", copy, path], check=True)
            cls.wrapper_files[path] = copy

    @classmethod
    def _leave(cls):
        for path in cls.wrapper_files:
            subprocess.run(["umount", path], check=False)
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def deny(cls, text):
        """Writes text into the test's hosts.deny ("" again allows all)."""
        copy = cls.wrapper_files.get("/etc/hosts.deny")
        if copy is None:
            raise unittest.SkipTest("no /etc/hosts.deny to stand in for")
        with open(copy, "w") as out:
            out.write(text)


def listening_socket():
    """UDP port 69 on every address, IPv4 clients arriving IPv4-mapped."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", TFTP_PORT))
    return s


class AtftpdServer:
    """The patched atftpd serving root's folder srv/, under kovaroot."""

    def __init__(self, root, options=()):
        self.root = root
        self.served = root.join("srv")
        os.makedirs(self.served, exist_ok=True)
        command = root.under_kovaroot([ATFTPD, "--logfile", "-", "--verbose=5",
                                       "--tftpd-timeout", "0",
                                       "--retry-timeout", str(RETRY_TIMEOUT)]
                                      + list(options) + [self.served])
        with listening_socket() as s:
            self.server = ServerProcess(command, root.join("atftpd.log"), stdin=s.fileno())
        self.pid = self.server.pid

    def idle(self):
        """True once no transfer thread is left (only the main thread)."""
        return len(os.listdir("/proc/%d/task" % self.pid)) == 1

    def wait_idle(self):
        wait_until(lambda: not self.server.running() or self.idle(), "atftpd's transfers to end")

    def stop(self):
        """Once every transfer has ended: stops the server (exit code 0)."""
        self.wait_idle()
        return self.server.stop()

    def kill(self):
        self.server.kill()

    def log_text(self):
        return self.server.log_text()

    def path(self, name):
        return os.path.join(self.served, name)


def client_command(client, direction, address, remote, local, options=()):
    """The command line of a real client: client is tftp-hpa's `tftp`,
    `curl` or `atftp`; direction "get" or "put"; options the TFTP options
    to ask for, as (name, value) pairs (tftp-hpa's client asks for none)."""
    host = "[%s]" % address if ":" in address else address
    if client == "tftp":
        assert not options, "tftp-hpa's client asks for no options"
        return ["tftp", address, "-m", "binary", "-c", direction, *(
            (remote, local) if direction == "get" else (local, remote))]
    if client == "curl":
        command = ["curl", "--silent", "--show-error", "--fail", "--path-as-is",
                   "--max-time", str(TIMEOUT)]
        names = dict(options)
        if "blksize" in names:
            command += ["--tftp-blksize", str(names["blksize"])]
        elif not options:
            command += ["--tftp-no-options"]
        url = "tftp://%s/%s" % (host, remote)
        return command + (["-o", local, url] if direction == "get" else ["-T", local, url])
    if client == "atftp":
        command = ["atftp"]
        for name, value in options:
            command += ["--option", "%s %s" % (name, value)]
        return command + ["--" + direction, "-r", remote, "-l", local, address]
    raise ValueError(client)


def run_client(command, check=True):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT)
    if check and result.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (command, result.returncode,
                                                    result.stdout.decode(errors="replace"),
                                                    result.stderr.decode(errors="replace")))
    return result


def content(size, seed):
    pattern = bytes((seed * 31 + i) % 251 for i in range(251))
    return (pattern * (size // len(pattern) + 1))[:size]


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stored(rows):
    return [(r["protocol"], r["ip"], r["user"], r["event"], int(r["size"]), r["path"], r["is_dir"])
            for r in rows]


def record(address, event, size, path):
    return ("TftpGate", address, USER, event, size, path, 0)


def syslog_text(event, path, address):
    """What the traditional syslog message of a record holds."""
    return ("Event: %s, Path: %s, File/Folder: File," % (event, path),
            "User: %s, IP: %s" % (USER, address))


class AtftpdTestCase(HostTestCase):
    ROOT_PREFIX = "kvtftp"

    def setUp(self):
        super().setUp()
        self.daemon = self.root.start_kovalogd()
        self.work = self.root.join("client")
        os.makedirs(self.work)

    def start_server(self, options=()):
        server = AtftpdServer(self.root, options)
        self.addCleanup(server.kill)
        return server

    def records_after(self, server, expected):
        """Stops the server once its transfers ended, then kovalogd: every
        record and message it was sent is stored then."""
        self.assertEqual(server.stop(), 0, server.log_text())
        return self.root.records(self.daemon, at_least=expected)

    def assert_messages_match(self, records):
        """One syslog message per record, with its values."""
        messages = [m["message"] for m in self.root.syslog_messages(self.daemon)]
        self.assertEqual(len(messages), len(records))
        for r in records:
            head, tail = syslog_text(r["event"], r["path"], r["ip"])
            matching = [m for m in messages if m.startswith(head) and m.endswith(tail)]
            self.assertTrue(matching, "no syslog message for %s in %s" % (tuple(r), messages))
            messages.remove(matching[0])

    def local(self, name):
        return os.path.join(self.work, name)
