"""Every WebDAV operation through curl with basic auth, one after the other:
kovalogd stores exactly the completed file operations, in order, with the
client's address, the user, the size, the file path and the folder flag,
and syslog gets one message for each; failed requests, HEAD, PROPFIND and
the other methods, and the folder where logging is off, give none.

Usage: test_webdav_operations.py event|prefork [rsyslog]
"""
import unittest

import webdav_case
from webdav_case import WebDavCase

IP = "127.0.0.1"
SMALL, CHUNKED, TINY, LARGE, BIG = 1000, 70000, 10, (3 << 20) + 1, 256 << 20


class Operations(WebDavCase):

    def test_each_completed_operation_is_one_record_with_its_values(self):
        small = self.data_file("small", SMALL)
        chunked = self.data_file("chunked", CHUNKED)
        tiny = self.data_file("tiny", TINY)
        part = self.data_file("part", 3)
        large = self.data_file("large", LARGE)
        self.data_file("share/dav/big.bin", BIG, sparse=True)
        self.httpd.start()
        url, disk = self.url, self.httpd.disk_path

        def destination(uri_path, *more):
            return ["-H", "Destination: " + url(uri_path)] + list(more)

        # (what, curl arguments, user, status, the record (user, event,
        # size, path, is_dir) or None)
        steps = [
            ("MKCOL", ["-X", "MKCOL", url("/dav/docs/")], "alice", "201",
             ("alice", "mkdir", 0, disk("/dav/docs"), 1)),
            ("PUT", ["-T", small, url("/dav/docs/a.txt")], "alice", "201",
             ("alice", "upload", SMALL, disk("/dav/docs/a.txt"), 0)),
            ("PUT chunked", ["-T", chunked, "-H", "Transfer-Encoding: chunked",
                             url("/dav/docs/b.bin")], "alice", "201",
             ("alice", "upload", CHUNKED, disk("/dav/docs/b.bin"), 0)),
            ("PUT over a file", ["-T", tiny, url("/dav/docs/a.txt")], "bob", "204",
             ("bob", "upload", TINY, disk("/dav/docs/a.txt"), 0)),
            # The stored size, not the three bytes of the range.
            ("PUT of a range", ["-T", part, "-H", "Content-Range: bytes 2-4/*",
                                url("/dav/docs/a.txt")], "alice", "204",
             ("alice", "upload", TINY, disk("/dav/docs/a.txt"), 0)),
            # Sent after the server's 100 Continue.
            ("PUT, large", ["-T", large, url("/dav/docs/large.bin")], "alice", "201",
             ("alice", "upload", LARGE, disk("/dav/docs/large.bin"), 0)),
            ("PUT, escaped name", ["-T", small, url("/dav/docs/two%20words.txt")], "alice", "201",
             ("alice", "upload", SMALL, disk("/dav/docs/two words.txt"), 0)),
            ("GET", [url("/dav/docs/b.bin")], "bob", "200",
             ("bob", "download", CHUNKED, disk("/dav/docs/b.bin"), 0)),
            ("GET of a range", ["-r", "0-99", url("/dav/docs/b.bin")], "alice", "206",
             ("alice", "download", 100, disk("/dav/docs/b.bin"), 0)),
            ("HEAD", ["-I", url("/dav/docs/b.bin")], "alice", "200", None),
            ("PROPFIND", ["-X", "PROPFIND", "-H", "Depth: 1", url("/dav/docs/")], "alice", "207",
             None),
            ("PROPPATCH", ["-X", "PROPPATCH", "-H", "Content-Type: application/xml", "--data",
                           '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z">'
                           '<D:set><D:prop><Z:note>x</Z:note></D:prop></D:set></D:propertyupdate>',
                           url("/dav/docs/b.bin")], "alice", "207", None),
            ("OPTIONS", ["-X", "OPTIONS", url("/dav/docs/")], "alice", "200", None),
            ("GET of a folder", [url("/dav/docs/")], "alice", "200", None),
            # Answered by the error document, through an internal redirect.
            ("GET, not found", [url("/dav/docs/missing")], "alice", "404", None),
            ("PUT, no parent", ["-T", small, url("/dav/nowhere/x.txt")], "alice", "409", None),
            ("PUT, wrong password", ["-T", small, url("/dav/docs/w.txt")], ("alice", "wrong"),
             "401", None),
            ("PUT, no credentials", ["-T", small, url("/dav/docs/w.txt")], None, "401", None),
            ("DELETE, not found", ["-X", "DELETE", url("/dav/docs/missing")], "alice", "404",
             None),
            ("MKCOL, exists", ["-X", "MKCOL", url("/dav/docs/")], "alice", "405", None),
            ("COPY", ["-X", "COPY"] + destination("/dav/docs/c%20copy.bin")
             + [url("/dav/docs/b.bin")], "alice", "201",
             ("alice", "copy", CHUNKED, disk("/dav/docs/c copy.bin"), 0)),
            ("COPY, no overwrite", ["-X", "COPY"] + destination("/dav/docs/c%20copy.bin",
                                                                "-H", "Overwrite: F")
             + [url("/dav/docs/a.txt")], "alice", "412", None),
            ("MOVE", ["-X", "MOVE"] + destination("/dav/docs/d.bin")
             + [url("/dav/docs/c%20copy.bin")], "bob", "201",
             ("bob", "move", CHUNKED, disk("/dav/docs/d.bin"), 0)),
            # The size of what moved, not of what it replaced.
            ("MOVE over a file", ["-X", "MOVE"] + destination("/dav/docs/d.bin")
             + [url("/dav/docs/a.txt")], "alice", "204",
             ("alice", "move", TINY, disk("/dav/docs/d.bin"), 0)),
            ("COPY of a folder", ["-X", "COPY"] + destination("/dav/docs2/")
             + [url("/dav/docs/")], "alice", "201",
             ("alice", "copy", 0, disk("/dav/docs2"), 1)),
            ("MOVE of a folder", ["-X", "MOVE"] + destination("/dav/docs3/")
             + [url("/dav/docs2/")], "alice", "201",
             ("alice", "move", 0, disk("/dav/docs3"), 1)),
            ("DELETE", ["-X", "DELETE", url("/dav/docs/d.bin")], "alice", "204",
             ("alice", "delete", TINY, disk("/dav/docs/d.bin"), 0)),
            ("DELETE of a folder", ["-X", "DELETE", url("/dav/docs3/")], "bob", "204",
             ("bob", "delete", 0, disk("/dav/docs3"), 1)),
            ("LOCK", ["-X", "LOCK", "-H", "Content-Type: application/xml", "--data",
                      '<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
                      '</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>',
                      url("/dav/docs/b.bin")], "alice", "200", None),
            ("PUT, anonymous", ["-T", tiny, url("/public/p.txt")], None, "201",
             ("", "upload", TINY, disk("/public/p.txt"), 0)),
            ("PUT where logging is off", ["-T", small, url("/quiet/q.txt")], "alice", "201", None),
            ("GET where logging is off", [url("/quiet/q.txt")], "alice", "200", None),
            ("MKCOL where logging is off", ["-X", "MKCOL", url("/quiet/f/")], "alice", "201", None),
            # curl hangs up after the headers; the server's write fails.
            ("GET broken off", ["--max-filesize", "1000", url("/dav/big.bin")], "alice", "200",
             None),
        ]

        expected = []
        for what, arguments, user, status, record in steps:
            user, password = user if isinstance(user, tuple) else (user, None)
            statuses, _ = self.curl(arguments, user=user, password=password)
            self.assertEqual(statuses, [status], what)
            if record is not None:
                expected.append((IP,) + record)
        self.stop_servers()

        self.assertEqual(self.stored_records(), expected, self.httpd.error_log())
        self.assertSyslogMatches(expected, "traditional")


if __name__ == "__main__":
    webdav_case.configure_from_command_line(Operations)
    unittest.main()
