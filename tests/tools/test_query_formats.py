"""kovalog query and tail over kovalogd's database: filters and formats."""
import csv
import io
import json
import subprocess
import unittest

from tools_fixture import (KOVALOG, TIMEOUT, ToolTestCase, octet_counted, send_datagrams,
                           send_stream, wait_for_count)

RECORDS = [
    b"<5>192.0.2.7\talice\tread\t2048\t/share/a.txt\t0",
    b"<1>198.51.100.4\tbob\tupload\t734003200\t/pub/b, \"big\".iso\t0",
    b"<4>2001:db8::1\tcarol\tdelete\t0\t/dav/old\t1",
    b"<5>192.0.2.7\talice\tpermission change\t0\t/share/dir\t1\tAQID",
    b"<9>broken",
]
SYSLOG = [
    b'<14>1 2026-12-22T16:04:03+01:00 nas SmbGate 42 - [kovalog@32473 kovatype="SmbGate" '
    b'luser="alice" event="read" fname="/share/a.txt"] Event: read, Path: /share/a.txt',
    b"<14>2026-12-22T16:04:03Z nas FtpGate: Event: upload, Path: /pub/b",
]


class Query(ToolTestCase):
    def setUp(self):
        super().setUp()
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, RECORDS)
        send_stream(daemon.syslog_socket, [octet_counted(m) for m in SYSLOG])
        wait_for_count(daemon.db, "transfer_records", len(RECORDS))
        wait_for_count(daemon.db, "syslog_messages", len(SYSLOG))
        self.db = daemon.db
        self.daemon = daemon

    def run_query(self, *arguments, command="query"):
        result = self.kovalog(command, "--db", self.db, *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def json_rows(self, *arguments):
        return json.loads(self.run_query("--format", "json", *arguments))

    def test_table_shows_every_record_and_a_count(self):
        out = self.run_query().splitlines()
        self.assertEqual(out[0].split()[:6], ["id", "received", "uid", "pid", "service", "ip"])
        self.assertEqual(out[-1], "(5 rows)")
        self.assertIn("SmbGate", out[2])
        self.assertIn("/share/a.txt", out[2])
        self.assertIn("3 bytes", out[5])          # the ACL's decoded size
        self.assertIn("protocol id 9", out[6])   # the reason shows

    def test_json_has_every_stored_column(self):
        rows = self.json_rows()
        self.assertEqual(len(rows), 5)
        first = rows[0]
        self.assertEqual(first["protocol"], "SmbGate")
        self.assertEqual(first["size"], 2048)
        self.assertEqual(first["raw"], RECORDS[0].decode())
        self.assertTrue(first["received_at"].endswith("Z"))
        self.assertEqual(rows[3]["acl"], "AQID")
        self.assertIsNone(rows[4]["protocol"])
        self.assertIn("protocol id 9", rows[4]["error"])

    def test_csv_quotes_what_needs_it(self):
        rows = list(csv.DictReader(io.StringIO(self.run_query("--format", "csv"))))
        self.assertEqual(len(rows), 5)
        self.assertEqual(rows[1]["path"], '/pub/b, "big".iso')
        self.assertEqual(rows[1]["size"], "734003200")

    def test_filters(self):
        paths = lambda *a: [r["path"] for r in self.json_rows(*a)]
        self.assertEqual(paths("--service", "smb"), ["/share/a.txt", "/share/dir"])
        self.assertEqual(paths("--service", "FtpGate"), ['/pub/b, "big".iso'])
        self.assertEqual(paths("--service", "4"), ["/dav/old"])
        self.assertEqual(paths("--user", "alice", "--event", "read"), ["/share/a.txt"])
        self.assertEqual(paths("--path", "/share/*"), ["/share/a.txt", "/share/dir"])
        self.assertEqual(paths("--path", "*.[it][sx][ot]"), ["/share/a.txt", '/pub/b, "big".iso'])
        self.assertEqual(len(self.json_rows("--since", "-10 minutes", "--until", "now")), 5)
        self.assertEqual(self.json_rows("--until", "2000-01-01"), [])
        self.assertEqual(self.json_rows("--since", "2999-01-01T00:00:00Z"), [])

    def test_syslog_messages(self):
        rows = self.json_rows("--syslog")
        self.assertEqual([r["form"] for r in rows], ["rfc5424", "traditional"])
        self.assertEqual(rows[0]["structured_data"]["kovalog@32473"]["luser"], "alice")
        self.assertEqual([r["app_name"] for r in self.json_rows("--syslog", "--service", "ftp")],
                         ["FtpGate"])
        self.assertEqual(len(self.json_rows("--syslog", "--user", "alice")), 1)
        self.assertEqual(len(self.json_rows("--syslog", "--path", "/share/*")), 1)
        table = self.run_query("--syslog").splitlines()
        self.assertIn("user.info", table[2])
        self.assertIn('luser="alice"', table[2])

    def test_tail_follows_new_records(self):
        tail = subprocess.Popen([KOVALOG, "tail", "--db", self.db, "-n", "2", "--format", "json"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            first = [json.loads(tail.stdout.readline()) for _ in range(2)]
            self.assertEqual([r["id"] for r in first], [4, 5])
            send_datagrams(self.daemon.socket, [b"<7>192.0.2.50\ttftp\twrite\t4096\t/tftpboot/x\t0"])
            new = json.loads(tail.stdout.readline())
            self.assertEqual((new["id"], new["protocol"], new["path"]), (6, "TftpGate", "/tftpboot/x"))
        finally:
            tail.kill()
            tail.communicate(timeout=TIMEOUT)

    def test_errors_say_what_is_wrong(self):
        missing = self.kovalog("query", "--db", self.path("nothing.db"))
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"no database", missing.stderr)
        bad_time = self.kovalog("query", "--db", self.db, "--since", "yesterday-ish")
        self.assertEqual(bad_time.returncode, 2)
        self.assertIn(b"cannot read the time", bad_time.stderr)
        bad_service = self.kovalog("query", "--db", self.db, "--service", "gopher")
        self.assertEqual(bad_service.returncode, 2)
        self.assertIn(b"unknown service", bad_service.stderr)
        bad_format = self.kovalog("query", "--db", self.db, "--format", "xml")
        self.assertEqual(bad_format.returncode, 2)


if __name__ == "__main__":
    unittest.main()
