"""kovalog send: each service's entry, its printed result and exit status."""
import base64
import json
import unittest

from tools_fixture import ToolTestCase, query, wait_for_count

COMMON = ["--user", "alice", "--event", "read", "--size", "2048", "--path", "/share/a.txt"]
ENTRIES = {
    "ftp": ("KOVALogFTPXferLog", 1),
    "webdesk": ("KOVALogHUBFMXferLog", 3),
    "webdav": ("KOVALogWebDAVXferLog", 4),
    "smb": ("KOVALogSMBXferLog", 5),
    "afp": ("KOVALogAFPXferLog", 6),
    "tftp": ("KOVALogTFTPXferLog", 7),
}


class Send(ToolTestCase):
    def send(self, *arguments):
        return self.kovalog("send", *arguments, under_root=True)

    def test_every_service_entry_logs_and_exits_0(self):
        self.write_file("var/packages/EventDepot/etc/client.conf", "server_format=ietf\n")
        daemon = self.start_daemon()
        for service, (entry, _) in ENTRIES.items():
            result = self.send(service, "--ip", "::ffff:192.0.2.7", *COMMON)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode(), "%s: 0\n" % entry)
        wait_for_count(daemon.db, "transfer_records", len(ENTRIES))
        wait_for_count(daemon.db, "syslog_messages", len(ENTRIES))
        rows = query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")
        self.assertEqual([r["protocol_id"] for r in rows], [p for _, p in ENTRIES.values()])
        self.assertTrue(all(r["error"] is None and r["path"] == "/share/a.txt" for r in rows))
        messages = query(daemon.db, "SELECT * FROM syslog_messages ORDER BY id")
        self.assertTrue(all(m["form"] == "rfc5424" for m in messages))
        self.assertEqual(json.loads(messages[0]["structured_data"])["kovalog@32473"]["luser"],
                         "alice")

    def test_permission_change_sends_the_acl_file(self):
        daemon = self.start_daemon()
        acl = bytes(range(256)) * 3
        with open(self.path("acl.bin"), "wb") as out:
            out.write(acl)
        result = self.send("permchg", "--ip", "192.0.2.7", "--user", "alice", "--event",
                           "permission change", "--path", "/share/dir", "--dir",
                           "--acl-file", self.path("acl.bin"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), "KOVALogSMBPermChgLog: 0\n")
        wait_for_count(daemon.db, "transfer_records", 1)
        [row] = query(daemon.db, "SELECT * FROM transfer_records")
        self.assertEqual(row["acl"], base64.b64encode(acl).decode())
        self.assertEqual(row["is_dir"], 1)
        self.assertIsNone(row["error"])

    def test_a_filtered_out_event_returns_0_and_logs_nothing(self):
        self.write_file("usr/kova/etc/xferloglevel.conf", "[SmbGate]\nread=1\n")
        daemon = self.start_daemon()
        dropped = self.send("smb", "--ip", "192.0.2.7", "--user", "alice", "--event", "delete",
                            "--path", "/share/a.txt")
        self.assertEqual((dropped.returncode, dropped.stdout), (0, b"KOVALogSMBXferLog: 0\n"))
        kept = self.send("smb", "--ip", "192.0.2.7", *COMMON)
        self.assertEqual(kept.returncode, 0)
        wait_for_count(daemon.db, "transfer_records", 1)
        self.assertEqual([r["event"] for r in query(daemon.db, "SELECT event FROM transfer_records")],
                         ["read"])

    def test_a_bad_address_exits_1(self):
        self.start_daemon()
        result = self.send("webdav", "--ip", "files.example", *COMMON)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode(), "KOVALogWebDAVXferLog: -1\n")

    def test_no_daemon_exits_1(self):
        result = self.send("tftp", "--ip", "192.0.2.50", *COMMON)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode(), "KOVALogTFTPXferLog: -1\n")

    def test_usage_errors_exit_2(self):
        for arguments in (["gopher", "--ip", "192.0.2.7", *COMMON],
                          ["smb", *COMMON],
                          ["smb", "--ip", "192.0.2.7", *COMMON, "--acl-file", "/nonexistent"],
                          ["smb", "--ip", "192.0.2.7", *COMMON, "--size", "-1"]):
            result = self.send(*arguments)
            self.assertEqual(result.returncode, 2, arguments)
            self.assertTrue(result.stderr, arguments)

    def test_acl_file_is_for_permchg_only(self):
        with open(self.path("acl.bin"), "wb") as out:
            out.write(b"\x01")
        result = self.send("smb", "--ip", "192.0.2.7", *COMMON, "--acl-file", self.path("acl.bin"))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"permchg", result.stderr)


if __name__ == "__main__":
    unittest.main()
