"""Apache httpd with mod_kovalog_dav from a private configuration: on
127.0.0.1 at a free port, everything it writes in its own folder, run
unprivileged under kovaroot against kovalogd in a HostRoot (root), started and
stopped by its pid.

The programs come from the environment CTest sets: HTTPD (the server),
APACHE_MODULES (its modules' folder), HTPASSWD.
"""
import os
import signal
import subprocess

from host_server import ServerProcess, start_on_a_free_port

HTTPD = os.environ.get("HTTPD", "/usr/sbin/apache2")
APACHE_MODULES = os.environ.get("APACHE_MODULES", "/usr/lib/apache2/modules")
HTPASSWD = os.environ.get("HTPASSWD", "htpasswd")

USERS = {"alice": "wonder land", "bob": "b0b-secret"}
SERVER_ENVIRONMENT = {name: value for name, value in os.environ.items()
                      if name != "LD_LIBRARY_PATH"}

# The access log, one field per tab: client, user, method, final status,
# body bytes sent, URI path, Destination.
ACCESS_LOG_FIELDS = ("ip", "user", "method", "status", "bytes", "uri", "destination")
ACCESS_LOG_FORMAT = r"%a\t%u\t%m\t%>s\t%B\t%U\t%{Destination}i"

MPM_SETTINGS = {
    # Enough threads for 100 keep-alive clients and then some.
    "event": """
StartServers 2
ServerLimit 8
ThreadsPerChild 25
MaxRequestWorkers 200
MinSpareThreads 25
MaxSpareThreads 200
""",
    # A process per connection.
    "prefork": """
StartServers 10
MinSpareServers 5
MaxSpareServers 40
ServerLimit 48
MaxRequestWorkers 48
""",
}

CONFIGURATION = """
ServerRoot "{server}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{server}/httpd.pid"
DefaultRuntimeDir "{server}/run"
ErrorLog "{server}/error.log"
LogLevel warn
KeepAlive On
MaxKeepAliveRequests 50

LoadModule mpm_{mpm}_module "{modules}/mod_mpm_{mpm}.so"
{mpm_settings}
LoadModule authn_core_module "{modules}/mod_authn_core.so"
LoadModule authn_file_module "{modules}/mod_authn_file.so"
LoadModule authz_core_module "{modules}/mod_authz_core.so"
LoadModule authz_user_module "{modules}/mod_authz_user.so"
LoadModule auth_basic_module "{modules}/mod_auth_basic.so"
LoadModule autoindex_module "{modules}/mod_autoindex.so"
LoadModule dav_module "{modules}/mod_dav.so"
LoadModule dav_fs_module "{modules}/mod_dav_fs.so"
LoadModule kovalog_dav_module "{module}"

LogFormat "{log_format}" webdav
CustomLog "{server}/access.log" webdav
DavLockDB "{server}/run/davlock"
DocumentRoot "{share}"

<Directory />
    AllowOverride None
    Require all denied
</Directory>
<Directory "{share}">
    # A folder's GET lists it.
    Options Indexes
    Require all granted
</Directory>

# The whole server logs, but for /quiet.
KovalogDAV On
<Location /dav>
    Dav On
    AuthType Basic
    AuthName "kovalog tests"
    AuthUserFile "{server}/htpasswd"
    Require valid-user
</Location>
<Location /public>
    Dav On
</Location>
<Location /quiet>
    Dav On
    KovalogDAV Off
    AuthType Basic
    AuthName "kovalog tests"
    AuthUserFile "{server}/htpasswd"
    Require valid-user
</Location>
# Served by an internal redirect from inside the logged folder: not a
# download.
ErrorDocument 404 /dav/errors/404.txt
{extra}
"""


class Httpd:
    """One server in the folder ROOT/httpd, sharing ROOT/share over WebDAV
    at /dav (logged, with basic auth), /public (logged, anonymous) and
    /quiet (not logged); extra: more configuration lines, where {modules}
    stands for the server's modules' folder."""

    def __init__(self, root, mpm, module, extra=""):
        self.root = root
        self.extra = extra
        self.mpm = mpm
        self.server = root.join("httpd")
        self.share = root.join("share")
        self.port = None
        self.base = None
        self.module = module
        self.configuration = os.path.join(self.server, "httpd.conf")
        os.makedirs(os.path.join(self.server, "run"))
        for folder in ("dav/errors", "public", "quiet"):
            os.makedirs(os.path.join(self.share, folder))
        with open(os.path.join(self.share, "dav/errors/404.txt"), "w") as page:
            page.write("not here\n")
        password_file = os.path.join(self.server, "htpasswd")
        for number, (user, password) in enumerate(USERS.items()):
            subprocess.run([HTPASSWD, "-b", "-m"] + (["-c"] if number == 0 else [])
                           + [password_file, user, password],
                           check=True, capture_output=True)
        self.process = None

    def disk_path(self, uri_path):
        """Where a URI path of the share lies on disk."""
        return self.share + uri_path.rstrip("/")

    def start(self):
        """Starts the server on a free port."""
        self.root.hand_to_server(self.server)
        self.root.hand_to_server(self.share)
        self.process, self.port = start_on_a_free_port(self._start_on, self.startup_errors,
                                                       "httpd")
        self.base = "http://127.0.0.1:%d" % self.port
        return self

    def _start_on(self, port):
        with open(self.configuration, "w") as conf:
            conf.write(CONFIGURATION.format(
                server=self.server, share=self.share, port=port, mpm=self.mpm,
                mpm_settings=MPM_SETTINGS[self.mpm], modules=APACHE_MODULES,
                module=self.module, log_format=ACCESS_LOG_FORMAT,
                extra=self.extra.format(modules=APACHE_MODULES)))
        # No library path: the module's run path finds the library.
        server = ServerProcess(
            self.root.unprivileged([HTTPD, "-f", self.configuration, "-DFOREGROUND"]),
            os.path.join(self.server, "output.log"), SERVER_ENVIRONMENT)
        return server, os.path.join(self.server, "httpd.pid")

    def startup_errors(self, server):
        return server.log_text() + self.error_log()

    def stop(self):
        """A graceful stop: requests in progress finish, and are logged."""
        if self.process is None:
            return
        code = self.process.stop(signal.SIGWINCH)
        self.process = None
        if code != 0:
            raise AssertionError("httpd exited with %d:\n%s" % (code, self.error_log()))

    def kill(self):
        """Kills the server and its children."""
        if self.process is not None:
            self.process.kill()

    def error_log(self):
        try:
            with open(os.path.join(self.server, "error.log"), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def access_log(self):
        """The access log's lines, as dictionaries of ACCESS_LOG_FIELDS."""
        with open(os.path.join(self.server, "access.log"), errors="surrogateescape") as log:
            return [dict(zip(ACCESS_LOG_FIELDS, line.rstrip("\n").split("\t"))) for line in log]
