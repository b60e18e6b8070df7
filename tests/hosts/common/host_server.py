"""A real server started by a host test: a session and process group of its
own, started and stopped by its pid, its output in a log file; ready once
it serves on 127.0.0.1, on a free port tried again when another process took
it first. A server can also be run in a user and mount namespace of its own
(no root needed: chroot, bind mounts and binding work there).
"""
import os
import signal
import socket
import subprocess

from tools_fixture import TIMEOUT, wait_until

IN_NAMESPACE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "in_namespace.sh")
PORT_ATTEMPTS = 5


def user_namespaces_work():
    result = subprocess.run(["unshare", "-r", "-m", "true"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=TIMEOUT)
    return result.returncode == 0


def in_namespace(command, binds=()):
    """COMMAND in a user and mount namespace of its own, with the folders of
    binds, (source, target) pairs, bind-mounted read-only there first."""
    arguments = ["unshare", "-r", "-m", IN_NAMESPACE]
    for source, target in binds:
        arguments += ["--bind-ro", source, target]
    # unshare and the wrapper exec the command: its pid is the one started.
    return arguments + ["--"] + list(command)


class ServerProcess:
    """COMMAND started in a session of its own, with its output (stdout and
    stderr) in the file log: servers that stop signal their whole process
    group, and what a test leaves behind is killed with that group. stdin:
    what it reads (a listening socket, for a server started as inetd does)."""

    def __init__(self, command, log, environment=None, stdin=subprocess.DEVNULL):
        self.log = log
        with open(log, "wb") as out:
            self.process = subprocess.Popen(command, stdin=stdin, stdout=out,
                                            stderr=subprocess.STDOUT, env=environment,
                                            start_new_session=True)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def children(self):
        """The pids of the server's child processes."""
        try:
            with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def stop(self, signal_number=signal.SIGTERM):
        """Sends signal_number and waits for the server to end: its exit code."""
        if self.running():
            self.process.send_signal(signal_number)
        return self.process.wait(TIMEOUT)

    def kill(self):
        """Kills the server and what is left in its process group."""
        if self.running():
            os.killpg(self.pid, signal.SIGKILL)
            self.process.wait(TIMEOUT)


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RefusedPort:
    """A TCP port on 127.0.0.1 that refuses connections while held: bound,
    never listening, so that no other process can listen there meanwhile.
    Use with `with`; .port is the number."""

    def __enter__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        return self

    def __exit__(self, *exception):
        self._socket.close()


def wait_for_server(server, port, what, pid_file=None):
    """Until 127.0.0.1:port accepts a connection and, with pid_file, the
    server wrote its pid there (its own, so that it bound the port: another
    server may have taken the port meanwhile). False when the server ended
    first."""
    def has_written_pid():
        try:
            with open(pid_file) as pids:
                return pids.read().strip() == str(server.pid)
        except FileNotFoundError:
            return False

    def serving():
        if not server.running():
            return True
        if pid_file is not None and not has_written_pid():
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(serving, "%s to serve on port %d" % (what, port))
    return server.running()


def start_on_a_free_port(start, errors, what):
    """start(port) starts a server on port and returns it with its pid file;
    errors(server) is what it said. Again on another free port while the one
    tried was taken before the server bound it. The server serving, and its
    port."""
    for attempt in range(PORT_ATTEMPTS):
        port = free_port()
        server, pid_file = start(port)
        try:
            if wait_for_server(server, port, what, pid_file):
                return server, port
        except BaseException:
            server.kill()
            raise
        said = errors(server)
        if attempt + 1 == PORT_ATTEMPTS or "Address already in use" not in said:
            raise AssertionError("%s did not start:\n%s" % (what, said))
