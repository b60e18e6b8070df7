"""A private rsyslogd (Debian's rsyslog) as the syslog peer of a HostRoot:
it listens on ROOT/var/run/syslog and writes each message it receives
there as one JSON line, with the library's structured-data parameters as
fields of their own. RSYSLOGD names the program."""
import json
import os
import socket

from host_server import ServerProcess
from tools_fixture import wait_until

RSYSLOGD = os.environ.get("RSYSLOGD", "/usr/sbin/rsyslogd")
SD_ID = "kovalog@32473"
SD_PARAMETERS = ("kovatype", "ip", "luser", "event", "isdir", "fsize", "fname")

CONFIGURATION = """
global(workDirectory="{directory}")
module(load="imptcp")
module(load="mmpstrucdata")
template(name="fields" type="list") {{
  constant(value="{{")
  property(name="msg" outname="msg" format="jsonf")
{parameters}
  constant(value="}}\\n")
}}
# Only what comes in on the socket: rsyslogd's own messages stay out.
ruleset(name="received") {{
  action(type="mmpstrucdata")
  action(type="omfile" file="{output}" template="fields")
}}
input(type="imptcp" path="{socket}" unlink="on" fileCreateMode="0666" ruleset="received")
"""


class PrivateRsyslog:

    def __init__(self, root):
        self.directory = root.join("rsyslog")
        os.makedirs(self.directory)
        self.socket = root.join("var/run/syslog")
        self.output = os.path.join(self.directory, "messages.json")
        self.pid_file = os.path.join(self.directory, "rsyslogd.pid")
        self.configuration = os.path.join(self.directory, "rsyslog.conf")
        parameters = "".join(
            '  constant(value=",")\n'
            '  property(name="$!rfc5424-sd!%s!%s" outname="%s" format="jsonf")\n'
            % (SD_ID, name, name) for name in SD_PARAMETERS)
        with open(self.configuration, "w") as conf:
            conf.write(CONFIGURATION.format(directory=self.directory, output=self.output,
                                            socket=self.socket, parameters=parameters))
        self.server = None

    def start(self):
        """Ready once its socket accepts a connection: a stale socket file,
        or a live process, says nothing."""
        self.server = ServerProcess([RSYSLOGD, "-n", "-f", self.configuration, "-i", self.pid_file],
                                    os.path.join(self.directory, "output.log"))

        def listening():
            if not self.server.running():
                raise AssertionError("rsyslogd exited with %d: %s" % (
                    self.server.process.returncode, self.server.log_text()))
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    probe.connect(self.socket)
                return True
            except OSError:
                return False
        wait_until(listening, "rsyslogd to listen on " + self.socket)
        return self

    def stop(self):
        """Stops it; everything it received is then written."""
        if self.server is not None:
            self.server.stop()

    def kill(self):
        if self.server is not None:
            self.server.kill()

    def messages(self):
        """Each message written, as a dictionary: msg and the parameters
        (empty where a message has none)."""
        with open(self.output) as lines:
            return [json.loads(line) for line in lines]
