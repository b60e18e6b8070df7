"""Where mod_kovalog_dav's records begin and end: a page the core serves
outside the WebDAV folders gives no record although logging is on for the
whole server; a client address with a zone suffix (from X-Forwarded-For,
through mod_remoteip) is logged without it; a ranged PUT broken off by its
client is logged with the file's size, as it wrote into the file; a record the library could not
hand over is reported in the server's error log, at the level Apache shows
by default, with the entry's result and the event.

Usage: test_webdav_edges.py event|prefork
"""
import os
import re
import socket
import unittest

import webdav_case
from webdav_case import WebDavCase

IP = "127.0.0.1"

# The test server's proxy is the client itself.
REMOTE_IP = """
LoadModule remoteip_module "{modules}/mod_remoteip.so"
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
"""


class Edges(WebDavCase):
    HTTPD_EXTRA = REMOTE_IP

    def test_a_static_page_outside_webdav_is_no_download(self):
        with open(self.root.join("share/index.html"), "w") as page:
            page.write("<p>hello</p>\n")
        self.data_file("share/dav/file.bin", 300)
        self.httpd.start()
        self.assertEqual(self.curl([self.url("/index.html")], user=None), (["200"], 0))
        self.assertEqual(self.curl([self.url("/dav/file.bin")]), (["200"], 0))
        self.stop_servers()
        self.assertEqual(self.stored_records(), [
            (IP, "alice", "download", 300, self.httpd.disk_path("/dav/file.bin"), 0)])

    def test_a_forwarded_address_with_a_zone_is_logged_without_it(self):
        self.httpd.start()
        # (the forwarded address, what is logged)
        cases = [("fe80::1%lo", "fe80::1"), ("fe80::2%1", "fe80::2"), ("2001:db8::7", "2001:db8::7"),
                 ("192.0.2.9", "192.0.2.9")]
        expected = []
        for number, (forwarded, logged) in enumerate(cases):
            uri = "/public/f%d" % number
            self.assertEqual(self.curl(["-X", "MKCOL", "-H", "X-Forwarded-For: " + forwarded,
                                        self.url(uri)], user=None), (["201"], 0), forwarded)
            expected.append((logged, "", "mkdir", 0, self.httpd.disk_path(uri), 1))
        self.stop_servers()
        self.assertEqual(self.stored_records(), expected, self.httpd.error_log())
        # mod_remoteip kept the zone (and names it: "%1" shows as "%lo").
        self.assertEqual([line["ip"] for line in self.httpd.access_log()][:2],
                         ["fe80::1%lo", "fe80::2%lo"])

    def test_a_ranged_put_broken_off_is_logged_with_what_landed(self):
        self.data_file("share/public/ranged.bin", 10)
        self.httpd.start()
        for name in ("ranged.bin", "new.bin"):
            with socket.create_connection(("127.0.0.1", self.httpd.port), timeout=60) as client:
                client.sendall(b"PUT /public/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Content-Range: bytes 0-99999/*\r\nContent-Length: 100000\r\n\r\n"
                               % name.encode() + b"x" * 60000)
                client.shutdown(socket.SHUT_WR)
                reply = client.recv(100)
            self.assertNotIn(b" 2", reply.split(b"\r\n")[0], name)
        self.stop_servers()
        path = self.httpd.disk_path("/public/ranged.bin")
        # A new file the failed write made is removed again: no record.
        self.assertFalse(os.path.exists(self.httpd.disk_path("/public/new.bin")))
        self.assertEqual(self.stored_records(),
                         [(IP, "", "upload", os.path.getsize(path), path, 0)])
        self.assertGreater(os.path.getsize(path), 10)

    def test_a_lost_record_is_reported_in_the_error_log(self):
        self.httpd.start()
        # Nothing receives the records any more.
        self.root.stop_kovalogd()
        self.assertEqual(self.curl(["-X", "MKCOL", self.url("/dav/lost/")]), (["201"], 0))
        self.assertEqual(self.curl(["-X", "DELETE", self.url("/dav/lost/")]), (["204"], 0))
        self.httpd.stop()
        lines = [line for line in self.httpd.error_log().splitlines() if "kovalog_dav" in line]
        folder = self.httpd.disk_path("/dav/lost")
        self.assertEqual(len(lines), 2, lines)
        for line, event in zip(lines, ("mkdir", "delete")):
            self.assertRegex(line, r"\[kovalog_dav:error\] .*KOVALogWebDAVXferLog returned -1: "
                             r"the %s of %s is not in the transfer log" % (event, re.escape(folder)))


if __name__ == "__main__":
    webdav_case.configure_from_command_line(Edges)
    unittest.main()
