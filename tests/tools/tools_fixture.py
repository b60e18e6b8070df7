"""Shared pieces of the dev tools' tests: a private root under /tmp, a
kovalogd run in the foreground there, senders, and the database it writes.

The programs come from the environment CTest sets: KOVALOGD, KOVALOG,
KOVAROOT (the wrapper script) and BURST_SENDER.
"""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

KOVALOGD = os.environ.get("KOVALOGD", "kovalogd")
KOVALOG = os.environ.get("KOVALOG", "kovalog")
KOVAROOT = os.environ.get("KOVAROOT", "kovaroot")
BURST_SENDER = os.environ.get("BURST_SENDER", "kovalog_burst_sender")

# Only to keep a broken run from hanging; nothing is timed.
TIMEOUT = 60


def make_root_folders(root):
    """The folders kovaroot moves the fixed paths into, made by kovaroot
    itself, so that kovalogd can bind in ROOT before anything runs there."""
    subprocess.run([KOVAROOT, root], check=True, timeout=TIMEOUT)


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Daemon:
    """kovalogd --foreground, ready once it said so on stderr."""

    def __init__(self, root, syslog=True, db=None, capture_stdout=False, extra=(), wrapper=(),
                 preexec_fn=None):
        self.socket = os.path.join(root, "var/run/kovalogd")
        self.syslog_socket = os.path.join(root, "var/run/syslog") if syslog else None
        self.db = db or os.path.join(root, "kovalog.db")
        command = list(wrapper) + [KOVALOGD, "--foreground", "--socket", self.socket, "--db", self.db]
        if self.syslog_socket:
            command += ["--syslog-socket", self.syslog_socket]
        command += list(extra)
        self.stderr_lines = []
        self.stdout_lines = []
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if capture_stdout else subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, errors="replace", preexec_fn=preexec_fn)
        self._readers = [threading.Thread(target=self._read, args=(self.process.stderr, self.stderr_lines), daemon=True)]
        if capture_stdout:
            self._readers.append(threading.Thread(target=self._read, args=(self.process.stdout, self.stdout_lines), daemon=True))
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def said(self, text):
        return any(text in line for line in self.stderr_lines)

    def wait_ready(self):
        wait_until(lambda: any("ready" in l for l in self.stderr_lines) or self.process.poll() is not None,
                   "kovalogd to be ready")
        if self.process.poll() is not None:
            self.finish_reading()
            raise AssertionError("kovalogd did not start: " + "\n".join(self.stderr_lines))
        return self

    def finish_reading(self):
        for reader in self._readers:
            reader.join(TIMEOUT)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        code = self.process.wait(TIMEOUT)
        self.finish_reading()
        return code

    def wait(self):
        """Until it stops by itself (or by a signal sent to it otherwise)."""
        code = self.process.wait(TIMEOUT)
        self.finish_reading()
        return code

    def kill(self):
        self.process.kill()
        self.process.wait(TIMEOUT)
        self.finish_reading()


class ToolTestCase(unittest.TestCase):
    """Each test gets a short private root with the library's directories."""

    def setUp(self):
        # Short: a socket path holds 107 bytes.
        self.root = tempfile.mkdtemp(prefix="kvt", dir="/tmp")
        make_root_folders(self.root)
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.process.poll() is None:
                daemon.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_daemon(self, **options):
        daemon = Daemon(self.root, **options)
        self.daemons.append(daemon)
        return daemon.wait_ready()

    def path(self, name):
        return os.path.join(self.root, name)

    def write_file(self, name, text):
        with open(self.path(name), "w") as out:
            out.write(text)

    def kovalog(self, *arguments, under_root=False, check=False):
        command = ([KOVAROOT, self.root] if under_root else []) + [KOVALOG] + list(arguments)
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s" % (command, result.returncode,
                                                      result.stderr.decode(errors="replace")))
        return result


class DatagramReceiver:
    """A datagram socket bound at path, read by a thread while senders run
    (a blocking sender waits once 10 datagrams are queued)."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(0.05)
        self.datagrams = []
        self._done = threading.Event()
        self._reader = threading.Thread(target=self._receive, daemon=True)
        self._reader.start()

    def _receive(self):
        while not self._done.is_set():
            try:
                self.datagrams.append(self.socket.recv(65536))
            except socket.timeout:
                pass

    def finish(self):
        """Everything received, once the senders are done."""
        self._done.set()
        self._reader.join(TIMEOUT)
        self.socket.setblocking(False)
        while True:
            try:
                self.datagrams.append(self.socket.recv(65536))
            except BlockingIOError:
                break
        self.socket.close()
        return self.datagrams


def send_datagrams(path, records):
    """Blocking sends, as the library makes them."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect(path)
        for record in records:
            s.send(record)


def send_stream(path, chunks):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        for chunk in chunks:
            s.sendall(chunk)


def octet_counted(message):
    return str(len(message)).encode() + b" " + message


def unescape(text):
    """The bytes of a line kovalogd escaped (\\\\ \\t \\n \\xNN)."""
    out, i = bytearray(), 0
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    while i < len(data):
        if data[i:i + 1] == b"\\":
            kind = data[i + 1:i + 2]
            if kind == b"x":
                out.append(int(data[i + 2:i + 4], 16))
                i += 4
                continue
            out += {b"t": b"\t", b"n": b"\n", b"\\": b"\\"}[kind]
            i += 2
            continue
        out += data[i:i + 1]
        i += 1
    return bytes(out)


def resident_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def blocked_in_write(pid):
    """Whether the process's thread waits in write(2) (1 on x86-64, 4 on i386)."""
    try:
        with open("/proc/%d/syscall" % pid) as syscall:
            return syscall.read().split()[0] in ("1", "4")
    except (OSError, IndexError):
        return False


def query(db, sql, parameters=()):
    connection = sqlite3.connect(db, timeout=TIMEOUT)
    try:
        connection.row_factory = sqlite3.Row
        return connection.execute(sql, parameters).fetchall()
    finally:
        connection.close()


def count(db, table):
    return query(db, "SELECT count(*) AS n FROM " + table)[0]["n"]


def wait_for_count(db, table, expected):
    wait_until(lambda: os.path.exists(db) and count(db, table) >= expected,
               "%d rows in %s" % (expected, table))
