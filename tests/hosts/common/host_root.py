"""A private root for a real file server under test: the library's fixed
paths redirected there by kovaroot, kovalogd receiving in it (records and
syslog), the build installed in it, and the server started unprivileged.

Builds on the dev tools' test pieces (tests/tools/tools_fixture.py: the
kovalogd runner and the database reads), found through PYTHONPATH.
"""
import os
import shutil
import socket
import subprocess
import tempfile

from tools_fixture import TIMEOUT, Daemon, query, wait_until

# The build tree to install from, and where kovaroot lands in a prefix.
BUILD_DIR = os.environ.get("BUILD_DIR", ".")
INSTALLED_KOVAROOT = os.environ.get("INSTALLED_KOVAROOT", "bin/kovaroot")

# The identity a server runs as when the tests themselves run as root: a
# server's workers never run as root, and nothing here needs it.
UNPRIVILEGED_ID = 65534


class HostRoot:
    """A short directory under /tmp (a socket path holds 107 bytes) with the
    library's directories, kovalogd listening in it, and room for a server."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        for directory in ("var/run", "usr/kova/etc", "var/packages/EventDepot/etc"):
            os.makedirs(os.path.join(self.path, directory))
        self.daemon = None
        self.prefix = None

    def join(self, *names):
        return os.path.join(self.path, *names)

    def start_kovalogd(self, syslog=True):
        """kovalogd on ROOT/var/run/kovalogd, and with syslog on
        ROOT/var/run/syslog as well."""
        self.daemon = Daemon(self.path, syslog=syslog).wait_ready()
        return self.daemon

    def stop_kovalogd(self):
        """Stops kovalogd once it has stored everything it received."""
        if self.daemon is not None and self.daemon.process.poll() is None:
            code = self.daemon.stop()
            if code != 0:
                raise AssertionError("kovalogd exited with %d:\n%s" % (
                    code, "\n".join(self.daemon.stderr_lines)))

    def records(self):
        return query(self.daemon.db, "SELECT * FROM transfer_records ORDER BY id")

    def syslog_messages(self):
        return query(self.daemon.db, "SELECT * FROM syslog_messages ORDER BY id")

    def install(self, components):
        """Installs the build's components into ROOT/prefix: what the server
        loads is then readable by it wherever the build tree lies."""
        self.prefix = self.join("prefix")
        for component in components:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix,
                            "--component", component], check=True, capture_output=True)
        return self.prefix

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

    def server_command(self, command):
        """COMMAND under the installed kovaroot (see install), and as an
        unprivileged user when the tests run as root."""
        wrapped = [os.path.join(self.prefix, INSTALLED_KOVAROOT), self.path] + list(command)
        if os.geteuid() == 0:
            wrapped = ["setpriv", "--reuid=%d" % UNPRIVILEGED_ID, "--regid=%d" % UNPRIVILEGED_ID,
                       "--clear-groups", "--"] + wrapped
        return wrapped

    def remove(self):
        if self.daemon is not None and self.daemon.process.poll() is None:
            self.daemon.kill()
        shutil.rmtree(self.path, ignore_errors=True)


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_server(process, port, pid_file, what):
    """Until the server wrote its pid (its own, so that it bound the port:
    another server may have taken the port meanwhile) and 127.0.0.1:port
    accepts a connection. False when the process ended first."""
    def has_written_pid():
        try:
            with open(pid_file) as pids:
                return pids.read().strip() == str(process.pid)
        except FileNotFoundError:
            return False

    def serving():
        if process.poll() is not None:
            return True
        if not has_written_pid():
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(serving, "%s to serve on port %d" % (what, port))
    return process.poll() is None


def stop_process(process, signal_number):
    """Sends signal_number and waits for the process to end: its exit code."""
    if process.poll() is None:
        process.send_signal(signal_number)
    return process.wait(TIMEOUT)

