"""Many curl clients at once, each its own keep-alive connection (opened
anew when the server closes it), each working in a folder of its own: the
access log's completed WebDAV lines and kovalogd's records match one to
one, none twice, and syslog gets one message per record (in RFC 5424 form,
with its structured data).

Usage: test_webdav_load.py event|prefork [rsyslog]
Under the event MPM 100 clients make 10,000 requests; under prefork, a
process per connection, 40 clients make 4,000.
"""
import collections
import os
import subprocess
import unittest
import urllib.parse

import webdav_case
from httpd_server import USERS
from tools_fixture import TIMEOUT
from webdav_case import CURL, WebDavCase

CLIENTS = {"event": 100, "prefork": 40}
ROUNDS = 11  # 9 requests a round, and the MKCOL: 100 requests a client
SIZES = (0, 1, 100, 1023, 4096, 4097, 10000, 65536, 65537, 131072, 3, 777, 8191, 8192, 20000, 50)
LOGGED_METHODS = {"PUT": "upload", "GET": "download", "DELETE": "delete", "MKCOL": "mkdir",
                  "MOVE": "move", "COPY": "copy"}
IP = "127.0.0.1"


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class Load(WebDavCase):

    def plan(self, client):
        """A client's requests: (curl config lines, expected status, the
        expected record or None). A file's name carries its size."""
        user = sorted(USERS)[client % len(USERS)]
        folder = "/dav/load/c%03d/" % client
        disk = self.httpd.disk_path
        requests = [(["request = MKCOL"], folder, "201",
                     ("mkdir", 0, disk(folder), 1))]
        for round_number in range(ROUNDS):
            size = SIZES[(client + round_number) % len(SIZES)]
            source = self.sources[size]
            f, g, h = ("%s%s%d_%d" % (folder, name, round_number, size) for name in "fgh")
            requests += [
                (["upload-file = " + quoted(source)], f, "201", ("upload", size, disk(f), 0)),
                ([], f, "200", ("download", size, disk(f), 0)),
                (["head"], f, "200", None),
                (["request = PROPFIND", 'header = "Depth: 0"'], f, "207", None),
                (["request = COPY", "header = " + quoted("Destination: " + self.url(g))], f, "201",
                 ("copy", size, disk(g), 0)),
                (["request = MOVE", "header = " + quoted("Destination: " + self.url(h))], g, "201",
                 ("move", size, disk(h), 0)),
                ([], folder + "missing%d" % round_number, "404", None),
                (["request = DELETE"], f, "204", ("delete", size, disk(f), 0)),
                (["request = DELETE"], h, "204", ("delete", size, disk(h), 0)),
            ]
        config, statuses, records = [], [], []
        for options, uri_path, status, record in requests:
            config += options + [
                "url = " + quoted(self.url(uri_path)),
                "user = " + quoted("%s:%s" % (user, USERS[user])),
                "output = /dev/null",
                'write-out = "%{http_code}\\n"',
                "silent",
                "show-error",
                "next",
            ]
            statuses.append(status)
            if record is not None:
                records.append((IP, user) + record)
        return config, statuses, records

    def record_of(self, line):
        """The record a completed WebDAV line of the access log stands for."""
        event = LOGGED_METHODS[line["method"]]
        uri = line["uri"]
        if event in ("move", "copy"):
            target = urllib.parse.unquote(urllib.parse.urlsplit(line["destination"]).path)
        else:
            target = uri
        is_dir = int(event == "mkdir")
        size = 0 if is_dir else int(uri.rsplit("_", 1)[1])
        if event == "download":
            self.assertEqual(int(line["bytes"]), size, line)
        return (line["ip"], line["user"], event, size, self.httpd.disk_path(target), is_dir)

    def test_access_log_and_records_match_one_to_one(self):
        clients = CLIENTS[self.MPM]
        self.sources = {size: self.data_file("size%d" % size, size) for size in set(SIZES)}
        os.makedirs(self.root.join("share/dav/load"))
        self.use_rfc5424_syslog()
        self.httpd.start()

        runs, planned_statuses, planned_records = [], [], []
        for client in range(clients):
            config, statuses, records = self.plan(client)
            planned_statuses.append(statuses)
            planned_records += records
            config_file = self.root.join("client%03d.curl" % client)
            with open(config_file, "w") as out:
                out.write("\n".join(config[:-1]) + "\n")
            runs.append(subprocess.Popen([CURL, "-K", config_file], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True))
        for client, run in enumerate(runs):
            out, err = run.communicate(timeout=10 * TIMEOUT)
            self.assertEqual((run.returncode, out.split()), (0, planned_statuses[client]),
                             "client %d: %s" % (client, err))
        self.stop_servers()

        lines = self.httpd.access_log()
        self.assertEqual(len(lines), sum(map(len, planned_statuses)))
        completed = [self.record_of(line) for line in lines
                     if line["method"] in LOGGED_METHODS and line["status"].startswith("2")]
        stored = self.stored_records()
        self.assertEqual(len(stored), len(planned_records))
        self.assertEqual(len(set(stored)), len(stored), "a record stored twice")
        self.assertEqual(collections.Counter(completed), collections.Counter(stored))
        self.assertEqual(collections.Counter(planned_records), collections.Counter(stored))
        self.assertSyslogMatches(stored, "rfc5424")


if __name__ == "__main__":
    webdav_case.configure_from_command_line(Load)
    unittest.main()
