"""The fixture of the WebDAV tests: per test a HostRoot with kovalogd and
the build installed (the library, the stand-ins, the dev tools and the
module), and Apache httpd loading the installed module, driven by curl.
The command line names the MPM, and the syslog peer: kovalogd's listener,
or a private rsyslogd. Records and syslog messages are read once all
servers have stopped, so that everything sent is stored.

INSTALLED_MODULE is where the module lands, relative to the prefix."""
import json
import os
import re
import subprocess
import sys

from host_root import HostTestCase
from httpd_server import USERS, Httpd
from private_rsyslog import SD_ID, PrivateRsyslog
from tools_fixture import TIMEOUT

CURL = os.environ.get("CURL", "curl")
INSTALLED_MODULE = os.environ.get("INSTALLED_MODULE", "lib/apache2/modules/mod_kovalog_dav.so")
COMPONENTS = ("runtime", "platform-standins", "devtools", "hosts")

# A transfer's syslog message as the library writes it (the element of the
# RFC 5424 form's structured data holds the same values).
SYSLOG_TRANSFER = re.compile(
    r"Event: (?P<event>.*), Path: (?P<path>.*), File/Folder: (?P<kind>File|Folder), "
    r"Size: .*, User: (?P<user>.*), IP: (?P<ip>.*)$")


def configure_from_command_line(case):
    """Sets the MPM (event or prefork) and the syslog peer (kovalogd, or
    rsyslog) of the case from the arguments; the rest is unittest's."""
    if len(sys.argv) < 2 or sys.argv[1] not in ("event", "prefork"):
        sys.exit("usage: %s event|prefork [rsyslog] [unittest options]" % sys.argv[0])
    case.MPM = sys.argv.pop(1)
    if len(sys.argv) > 1 and sys.argv[1] == "rsyslog":
        case.SYSLOG_PEER = sys.argv.pop(1)


class WebDavCase(HostTestCase):
    ROOT_PREFIX = "kvdav"
    MPM = "event"
    SYSLOG_PEER = "kovalogd"
    # More configuration lines for the server (see Httpd).
    HTTPD_EXTRA = ""

    def setUp(self):
        super().setUp()
        self.rsyslog = None
        if self.SYSLOG_PEER == "rsyslog":
            self.rsyslog = PrivateRsyslog(self.root).start()
            self.addCleanup(self.rsyslog.kill)
        self.root.start_kovalogd(syslog=self.rsyslog is None)
        prefix = self.root.install(COMPONENTS)
        self.httpd = Httpd(self.root, self.MPM, os.path.join(prefix, INSTALLED_MODULE),
                           self.HTTPD_EXTRA)
        self.addCleanup(self.httpd.kill)

    def data_file(self, name, size, sparse=False):
        """A file of size bytes in the test's root, to upload."""
        path = self.root.join(name)
        with open(path, "wb") as out:
            if sparse:
                out.truncate(size)
            else:
                out.write(bytes(b"0123456789abcdef"[i % 16] for i in range(size)))
        return path

    def url(self, uri_path):
        return self.httpd.base + uri_path

    def curl(self, arguments, user="alice", password=None):
        """One curl run: the HTTP status of each of its transfers, and its
        exit code."""
        credentials = []
        if user is not None:
            credentials = ["-u", "%s:%s" % (user, password or USERS[user])]
        result = subprocess.run(
            [CURL, "-s", "-o", "/dev/null", "-w", "%{http_code}\\n"] + credentials + arguments,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        return result.stdout.split(), result.returncode

    def stop_servers(self):
        self.httpd.stop()
        self.root.stop_kovalogd()
        if self.rsyslog is not None:
            self.rsyslog.stop()

    def stored_records(self):
        return [(r["ip"], r["user"], r["event"], r["size"], r["path"], r["is_dir"])
                for r in self.root.records()]

    def use_rfc5424_syslog(self):
        """The library's messages in RFC 5424 form, with the structured data."""
        with open(self.root.join("var/packages/EventDepot/etc/client.conf"), "w") as conf:
            conf.write("server_format=ietf\n")

    def assertSyslogMatches(self, records, form):
        """One syslog message per record, with its values, all in form
        (rfc5424 or traditional)."""
        self.assertEqual(sorted(self.syslog_values(form)),
                         sorted((ip, user, event, path, is_dir)
                                for ip, user, event, _, path, is_dir in records))

    def syslog_values(self, form):
        """(ip, user, event, path, is_dir) of each message the peer got: from
        the structured data's element for the RFC 5424 form (so that a
        message without one fails), else from the text."""
        if self.rsyslog is not None:
            return [self.values_of(message["msg"].strip(), message if form == "rfc5424" else None)
                    for message in self.rsyslog.messages()]
        values = []
        for message in self.root.syslog_messages():
            self.assertIsNone(message["error"], message["raw"])
            self.assertEqual(message["form"], form, message["raw"])
            element = json.loads(message["structured_data"])[SD_ID] if form == "rfc5424" else None
            values.append(self.values_of(message["message"], element))
        return values

    def values_of(self, text, element):
        if element is not None:
            self.assertEqual(element["kovatype"], "DavGate", element)
            return (element["ip"], element["luser"], element["event"], element["fname"],
                    int(element["isdir"] == "Folder"))
        match = SYSLOG_TRANSFER.match(text)
        self.assertIsNotNone(match, text)
        return (match["ip"], match["user"], match["event"], match["path"],
                int(match["kind"] == "Folder"))
