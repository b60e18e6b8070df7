"""Debian's proftpd with mod_kovalog, from a private configuration in the
test's root: standalone on 127.0.0.1 and a port of its own, virtual users
from a file of its own, each session chrooted to the user's home.

PROFTPD (the server) and MOD_KOVALOG (the module built by the tree) come
from the environment CTest sets.
"""
import ftplib
import os
import stat

from host_server import ServerProcess, in_namespace, start_on_a_free_port
from tools_fixture import TIMEOUT, wait_until

PROFTPD = os.environ.get("PROFTPD", "/usr/sbin/proftpd")
MOD_KOVALOG = os.environ.get("MOD_KOVALOG", "mod_kovalog.so")

PASSWORD = "secret"
# crypt(3) of PASSWORD with the salt "saltsalt" (SHA-512).
PASSWORD_HASH = ("$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5kn"
                 "V8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1")

CONFIGURATION = """\
ServerType standalone
ServerName "kovalog test"
Port {port}
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
UseReverseDNS off
PidFile {dir}/proftpd.pid
ScoreboardFile {dir}/proftpd.scoreboard
SystemLog {dir}/proftpd.log
TransferLog none
WtmpLog off
DelayEngine off
MaxInstances 100
AuthOrder mod_auth_file.c
AuthUserFile {dir}/passwd
RequireValidShell off
AuthPAM off
# The namespace maps only the test's own user, as uid 0.
RootLogin on
DefaultRoot ~
AllowOverwrite on
AllowStoreRestart on
ModulePath {module_dir}
LoadModule {module}
{extra}
"""


class ProftpdServer:
    """users: names, each with a home folder ROOT/home/NAME. extra: more
    configuration lines, where {port} and {dir} stand for the server's.
    binds: (source, target) folders bind-mounted read-only in the server's
    namespace. module: the mod_kovalog.so to load."""

    def __init__(self, root, users, extra="", binds=(), module=MOD_KOVALOG):
        self.dir = root.join("proftpd")
        os.makedirs(self.dir, exist_ok=True)
        self.homes = {}
        with open(os.path.join(self.dir, "passwd"), "w") as passwd:
            for user in users:
                home = root.join("home", user)
                os.makedirs(home, exist_ok=True)
                self.homes[user] = home
                passwd.write("%s:%s:0:0::%s:/bin/sh\n" % (user, PASSWORD_HASH, home))
        # mod_auth_file refuses a user file that others can read.
        os.chmod(os.path.join(self.dir, "passwd"), stat.S_IRUSR | stat.S_IWUSR)
        configuration = os.path.join(self.dir, "proftpd.conf")

        # A free port may be taken before proftpd binds it (by another test's
        # passive data connection): then again on another.
        def start(port):
            with open(configuration, "w") as conf:
                conf.write(CONFIGURATION.format(
                    port=port, dir=self.dir, module_dir=os.path.dirname(module),
                    module=os.path.basename(module).replace(".so", ".c"),
                    extra=extra.format(port=port, dir=self.dir)))
            command = root.under_kovaroot([PROFTPD, "--nodaemon", "--config", configuration])
            server = ServerProcess(in_namespace(command, binds), os.path.join(self.dir, "output.log"))
            return server, os.path.join(self.dir, "proftpd.pid")
        self.server, self.port = start_on_a_free_port(start, ServerProcess.log_text, "proftpd")
        # The probe's own session, gone before a test counts sessions.
        self.wait_for_no_sessions()

    @property
    def pid(self):
        return self.server.pid

    def children(self):
        return self.server.children()

    def wait_for_no_sessions(self):
        wait_until(lambda: not self.children(), "the sessions to end")

    def kill(self):
        self.server.kill()

    def session(self, user):
        client = ftplib.FTP(timeout=TIMEOUT)
        client.connect("127.0.0.1", self.port)
        client.login(user, PASSWORD)
        return client
