"""kovalogd stores each transfer record: parsed columns when it parses, the
raw bytes and the reason when it does not."""
import base64
import json
import os
import socket
import sqlite3
import subprocess
import unittest

from kovalog_limits import MAX_PERMCHG_RECORD_BYTES, MAX_RECORD_BYTES
from tools_fixture import (KOVALOGD, TIMEOUT, ToolTestCase, count, octet_counted, query,
                           send_datagrams, send_stream, wait_for_count, wait_until)


def record(protocol, ip, user, event, size, path, is_dir, *extra):
    columns = ["<%d>%s" % (protocol, ip), user, event, str(size), path, str(is_dir)] + list(extra)
    return "\t".join(columns).encode()


class GoodRecords(ToolTestCase):
    def test_every_protocol_is_parsed_into_its_columns(self):
        daemon = self.start_daemon()
        names = {1: "FtpGate", 2: "WebDesk", 3: "WebDesk", 4: "DavGate", 5: "SmbGate",
                 6: "AfpGate", 7: "TftpGate"}
        send_datagrams(daemon.socket, [record(p, "192.0.2.%d" % p, "user%d" % p, "read",
                                              1000 + p, "/share/f%d.txt" % p, p % 2)
                                       for p in names])
        wait_for_count(daemon.db, "transfer_records", len(names))
        rows = query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")
        for row, (protocol, name) in zip(rows, names.items()):
            self.assertEqual(row["protocol_id"], protocol)
            self.assertEqual(row["protocol"], name)
            self.assertEqual(row["ip"], "192.0.2.%d" % protocol)
            self.assertEqual(row["user"], "user%d" % protocol)
            self.assertEqual(row["event"], "read")
            self.assertEqual(row["size"], 1000 + protocol)
            self.assertEqual(row["path"], "/share/f%d.txt" % protocol)
            self.assertEqual(row["is_dir"], protocol % 2)
            self.assertIsNone(row["acl"])
            self.assertIsNone(row["error"])
            self.assertEqual(bytes(row["raw"]), record(protocol, "192.0.2.%d" % protocol,
                                                       "user%d" % protocol, "read",
                                                       1000 + protocol,
                                                       "/share/f%d.txt" % protocol, protocol % 2))
            self.assertGreater(row["received_at"], 1.6e9)

    def test_the_largest_size_survives(self):
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, [record(1, "::1", "bob", "upload", 2**64 - 1, "/a b", -1)])
        wait_for_count(daemon.db, "transfer_records", 1)
        row = query(daemon.db, "SELECT * FROM transfer_records")[0]
        self.assertEqual(str(row["size"]), str(2**64 - 1))
        self.assertEqual(row["path"], "/a b")
        self.assertEqual(row["is_dir"], -1)
        self.assertIsNone(row["error"])

    def test_permission_change_keeps_its_acl(self):
        daemon = self.start_daemon()
        acl = base64.b64encode(bytes(range(40))).decode()
        send_datagrams(daemon.socket, [
            record(5, "192.0.2.7", "alice", "permission change", 0, "/share/x", 1, acl),
            record(5, "192.0.2.7", "alice", "permission change", 0, "/share/y", 0, ""),
        ])
        wait_for_count(daemon.db, "transfer_records", 2)
        with_acl, empty = query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")
        self.assertEqual(with_acl["acl"], acl)
        self.assertEqual(with_acl["path"], "/share/x")
        self.assertEqual(with_acl["is_dir"], 1)
        self.assertIsNone(with_acl["error"])
        self.assertEqual(empty["acl"], "")
        self.assertEqual(empty["path"], "/share/y")
        self.assertIsNone(empty["error"])

    def test_foreground_prints_each_record(self):
        daemon = self.start_daemon(capture_stdout=True)
        send_datagrams(daemon.socket, [record(4, "2001:db8::1", "carol", "delete", 0, "/dav/a", 0),
                                       b"<4>broken"])
        wait_for_count(daemon.db, "transfer_records", 2)
        self.assertEqual(daemon.stop(), 0)
        printed = [l for l in daemon.stdout_lines if l.startswith("transfer")]
        self.assertEqual(len(printed), 2)
        self.assertIn("DavGate 2001:db8::1 carol delete 0 /dav/a file", printed[0])
        self.assertIn("NOT PARSED", printed[1])


class RecordsThatDoNotParse(ToolTestCase):
    def stored(self, datagrams):
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, datagrams)
        wait_for_count(daemon.db, "transfer_records", len(datagrams))
        return query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")

    def test_each_is_kept_raw_with_its_reason(self):
        cases = [
            (b"<5>192.0.2.7\talice\tread", "3 columns, 6 expected"),
            (record(9, "192.0.2.7", "alice", "read", 1, "/a", 0), "protocol id 9 is not 1 to 7"),
            (record(0, "192.0.2.7", "alice", "read", 1, "/a", 0), "protocol id 0 is not 1 to 7"),
            (record(1, "192.0.2.7", "alice", "read", "-5", "/a", 0), 'size "-5" is not a decimal'),
            (record(1, "192.0.2.7", "alice", "read", 5, "/a", "x"), "is not a number"),
            (b"192.0.2.7\talice\tread\t1\t/a\t0", "does not start with"),
            (b"", "empty datagram"),
        ]
        rows = self.stored([raw for raw, _ in cases])
        self.assertEqual(len(rows), len(cases))
        for row, (raw, reason) in zip(rows, cases):
            self.assertEqual(bytes(row["raw"]), raw)
            self.assertIsNotNone(row["error"], raw)
            self.assertIn(reason, row["error"])

    def test_a_record_cut_by_its_sender_is_ambiguous_tab_or_not(self):
        plain = record(1, "192.0.2.7", "alice", "upload", 1, "/", 0)[:-2]
        # A tab in the path where the cut leaves the count of a clean row: the
        # path's head would be the path, its tail isDir.
        tab_in_path = record(1, "192.0.2.7", "alice", "upload", 1, "/a\t1" + "x" * 6000, 0)
        # A permission change whose path holds two: isDir and the ACL would
        # come from the path's tail.
        perm_tab = record(5, "192.0.2.7", "alice", "permission change", 0,
                          "/a\t0\t" + "QUJD" * 3000, 1, "")
        plain_cut = "cut at %d bytes" % MAX_RECORD_BYTES
        perm_cut = "cut at %d bytes" % MAX_PERMCHG_RECORD_BYTES
        cases = [((plain + b"x" * 6000)[:MAX_RECORD_BYTES], plain_cut),
                 (tab_in_path[:MAX_RECORD_BYTES], plain_cut),
                 (perm_tab[:MAX_PERMCHG_RECORD_BYTES], perm_cut)]
        self.assertEqual(len(cases[1][0].split(b"\t")), 6)
        self.assertEqual(len(cases[2][0].split(b"\t")), 7)
        rows = self.stored([raw for raw, _ in cases])
        for row, (raw, cut) in zip(rows, cases):
            self.assertEqual(bytes(row["raw"]), raw)
            self.assertIn("ambiguous: " + cut + " by its sender", row["error"])
            self.assertEqual(row["protocol_id"], int(raw[1:2]))
            for column in COLUMNS:
                self.assertIsNone(row[column], (raw[:40], column))

    def test_a_record_of_4k_is_whole(self):
        whole = record(1, "192.0.2.7", "alice", "upload", 1, "/" + "p" * 4000, 0)
        rows = self.stored([whole])
        self.assertIsNone(rows[0]["error"])
        self.assertEqual(rows[0]["path"], "/" + "p" * 4000)


COLUMNS = ("ip", "user", "event", "size", "path", "is_dir", "acl")


class AmbiguousRecords(ToolTestCase):
    """A tab inside a text column shifts every column after it: such a record
    is kept raw with the problem, none of its columns filled."""

    def test_each_is_stored_raw_with_the_problem_and_no_column(self):
        acl = base64.b64encode(b"acl!").decode()
        cases = [
            # The tab of a forged event makes a clean-looking size and path.
            (record(4, "192.0.2.7", "carol", "delete\t0", 777, "/real", 0), "ambiguous: 7 columns, 6 expected"),
            (record(1, "192.0.2.7", "al\tice", "read", 1, "/a", 0), "ambiguous: 7 columns, 6 expected"),
            (record(2, "192.0.2.7", "alice", "read", 1, "/a\tb\tc", 0), "ambiguous: 8 columns, 6 expected"),
            # An SMB record of seven whose last is not an ACL is no permission change.
            (record(5, "192.0.2.7", "alice", "read", 1, "/a\tb", 0), "ambiguous: 7 columns, 6 expected"),
            (record(5, "192.0.2.7", "alice", "permission change", 0, "/a\tb", 0, acl), "ambiguous: 8 columns, 7 expected"),
            (record(6, "192.0.2.7", "alice", "read", "12k", "/a", 0), 'ambiguous: size "12k" is not a decimal'),
            (record(6, "192.0.2.7", "alice", "read", 2**64, "/a", 0), "is not a decimal"),
            (record(7, "192.0.2.7", "alice", "read", 5, "/a", "yes"), 'ambiguous: isDir "yes" is not a number'),
        ]
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, [raw for raw, _ in cases])
        wait_for_count(daemon.db, "transfer_records", len(cases))
        rows = query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")
        for row, (raw, problem) in zip(rows, cases):
            self.assertEqual(bytes(row["raw"]), raw)
            self.assertIn(problem, row["error"] or "", raw)
            self.assertEqual(row["protocol_id"], int(raw[1:2]))
            for column in COLUMNS:
                self.assertIsNone(row[column], (raw, column))

    def test_a_forged_event_through_the_library_is_shown_ambiguous_by_kovalog_query(self):
        daemon = self.start_daemon()
        self.kovalog("send", "webdav", "--ip", "192.0.2.7", "--user", "carol", "--event",
                     "delete\t0", "--size", "777", "--path", "/real", under_root=True, check=True)
        wait_for_count(daemon.db, "transfer_records", 1)
        self.assertEqual(daemon.stop(), 0)
        [row] = query(daemon.db, "SELECT * FROM transfer_records")
        self.assertEqual(bytes(row["raw"]), b"<4>192.0.2.7\tcarol\tdelete\t0\t777\t/real\t0")
        self.assertIsNone(row["event"])
        self.assertIsNone(row["path"])
        shown = self.kovalog("query", "--db", daemon.db, check=True).stdout.decode()
        self.assertIn("ambiguous: 7 columns, 6 expected", shown)
        for form in ("csv", "json"):
            shown = self.kovalog("query", "--db", daemon.db, "--format", form, check=True).stdout.decode()
            self.assertIn("ambiguous: 7 columns, 6 expected", shown, form)


NOBODY = 65534
FORGED = record(5, "10.9.9.9", "admin", "delete", 1, "/srv/share/payroll.xlsx", 0)


class AsUser:
    """A child process of that uid and gid that runs send(), then stays
    until finished, so that its pid is nobody else's while the test looks."""

    def __init__(self, uid, gid, send):
        stay, self._release = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(self._release)
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                send()
                status = 0
                os.read(stay, 1)
            finally:
                os._exit(status)
        os.close(stay)

    def finish(self):
        os.close(self._release)
        _, status = os.waitpid(self.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise AssertionError("the sender of another uid failed")


class Senders(ToolTestCase):
    """Each row keeps who sent it, as the kernel says: a record is plainly
    from the user who wrote it, whatever it claims."""

    def sender_of(self, row):
        return (row["sender_uid"], row["sender_gid"], row["sender_pid"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to send as another user (CI runs as root)")
    def test_a_forged_record_from_another_user_shows_that_user(self):
        os.chmod(self.root, 0o755)
        dev_log = self.path("dev/log")
        daemon = self.start_daemon(extra=["--dev-log", dev_log])
        genuine = record(5, "192.0.2.7", "alice", "read", 10, "/srv/share/a.txt", 0)
        send_datagrams(daemon.socket, [genuine])
        child = AsUser(NOBODY, NOBODY, lambda: (
            send_datagrams(daemon.socket, [FORGED]),
            send_stream(daemon.syslog_socket, [octet_counted(b"<14>1 - nas SmbGate 1 - - forged")]),
            send_datagrams(dev_log, [b"<11>Jan  2 20:00:00 hostd[1]: forged too"])))
        try:
            wait_for_count(daemon.db, "transfer_records", 2)
            wait_for_count(daemon.db, "syslog_messages", 1)
            wait_for_count(daemon.db, "diagnostics", 1)
        finally:
            child.finish()
        forger = child.pid
        mine, forged = query(daemon.db, "SELECT * FROM transfer_records ORDER BY id")
        self.assertEqual(bytes(forged["raw"]), FORGED)
        self.assertIsNone(forged["error"])  # a clean row, and plainly not from a service
        self.assertEqual(self.sender_of(forged), (NOBODY, NOBODY, forger))
        self.assertEqual(self.sender_of(mine), (os.getuid(), os.getgid(), os.getpid()))
        for table in ("syslog_messages", "diagnostics"):
            [row] = query(daemon.db, "SELECT * FROM " + table)
            self.assertEqual(self.sender_of(row), (NOBODY, NOBODY, forger), table)

        # kovalog query: a column and a filter.
        table = self.kovalog("query", "--db", daemon.db, check=True).stdout.decode().splitlines()
        self.assertEqual(table[0].split()[2:4], ["uid", "pid"])
        self.assertEqual(table[3].split()[3:5], [str(NOBODY), str(forger)])
        for uid in (str(NOBODY), "nobody"):
            rows = json.loads(self.kovalog("query", "--db", daemon.db, "--format", "json",
                                           "--uid", uid, check=True).stdout)
            self.assertEqual([(r["path"], r["sender_uid"], r["sender_gid"], r["sender_pid"])
                              for r in rows],
                             [("/srv/share/payroll.xlsx", NOBODY, NOBODY, forger)])
        for source in ("--syslog", "--diagnostics"):
            rows = json.loads(self.kovalog("query", "--db", daemon.db, source, "--format", "json",
                                           "--pid", str(forger), check=True).stdout)
            self.assertEqual([r["sender_uid"] for r in rows], [NOBODY], source)
        self.assertEqual(json.loads(self.kovalog("query", "--db", daemon.db, "--format", "json",
                                                 "--uid", "0", "--pid", str(forger),
                                                 check=True).stdout), [])
        bad = self.kovalog("query", "--db", daemon.db, "--uid", "no-such-user-here")
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"--uid", bad.stderr)

    def test_each_record_through_the_library_has_its_sender(self):
        daemon = self.start_daemon()
        self.kovalog("send", "ftp", "--ip", "192.0.2.7", "--user", "u", "--event", "read",
                     "--path", "/a", under_root=True, check=True)
        wait_for_count(daemon.db, "transfer_records", 1)
        [row] = query(daemon.db, "SELECT * FROM transfer_records")
        self.assertEqual(row["sender_uid"], os.getuid())
        self.assertEqual(row["sender_gid"], os.getgid())
        self.assertGreater(row["sender_pid"], 0)
        self.assertNotEqual(row["sender_pid"], os.getpid())

    def test_a_database_of_the_layout_before_gets_the_sender_columns(self):
        db = self.path("old.db")
        old = sqlite3.connect(db)
        old.executescript(LAYOUT_1)
        old.execute("INSERT INTO transfer_records (received_at, raw) VALUES (1.5, X'3c313e')")
        old.commit()
        old.close()
        refused = self.kovalog("query", "--db", db)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"layout 1, without the senders: kovalogd brings it to layout 2",
                      refused.stderr)
        daemon = self.start_daemon(db=db)
        send_datagrams(daemon.socket, [record(1, "::1", "u", "e", 1, "/p", 0)])
        wait_for_count(db, "transfer_records", 2)
        self.assertEqual(daemon.stop(), 0)
        before, after = query(db, "SELECT * FROM transfer_records ORDER BY id")
        self.assertEqual(self.sender_of(before), (None, None, None))
        self.assertEqual(self.sender_of(after)[:2], (os.getuid(), os.getgid()))
        self.assertEqual(query(db, "PRAGMA user_version")[0][0], 2)
        for table in ("syslog_messages", "diagnostics"):
            names = [r["name"] for r in query(db, "PRAGMA table_info(%s)" % table)]
            self.assertEqual(names[-3:], ["sender_pid", "sender_uid", "sender_gid"], table)
        rows = json.loads(self.kovalog("query", "--db", db, "--format", "json", check=True).stdout)
        self.assertEqual([r["sender_uid"] for r in rows], [None, os.getuid()])


# The tables as kovalogd made them before it kept the senders (the
# diagnostics table came later within the same layout, so it is missing).
LAYOUT_1 = """
CREATE TABLE transfer_records (id INTEGER PRIMARY KEY, received_at REAL NOT NULL,
  protocol_id INTEGER, protocol TEXT, ip TEXT, user TEXT, event TEXT, size, path TEXT,
  is_dir INTEGER, acl TEXT, raw BLOB NOT NULL, error TEXT);
CREATE TABLE syslog_messages (id INTEGER PRIMARY KEY, received_at REAL NOT NULL, form TEXT,
  facility INTEGER, severity INTEGER, timestamp TEXT, hostname TEXT, app_name TEXT,
  procid TEXT, msgid TEXT, structured_data TEXT, message TEXT, raw BLOB NOT NULL, error TEXT);
PRAGMA user_version=1;
"""


class SocketPath(ToolTestCase):
    def test_a_live_socket_is_refused(self):
        first = self.start_daemon()
        second = subprocess.run([KOVALOGD, "--foreground", "--socket", first.socket,
                                 "--db", self.path("other.db")],
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(second.returncode, 1)
        self.assertIn("in use", second.stderr)
        # The first still receives.
        send_datagrams(first.socket, [record(1, "::1", "u", "e", 1, "/p", 0)])
        wait_for_count(first.db, "transfer_records", 1)

    def test_another_file_at_the_path_is_refused(self):
        self.write_file("var/run/kovalogd", "not a socket")
        result = subprocess.run([KOVALOGD, "--foreground", "--socket", self.path("var/run/kovalogd"),
                                 "--db", self.path("k.db")],
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a socket", result.stderr)
        with open(self.path("var/run/kovalogd")) as kept:
            self.assertEqual(kept.read(), "not a socket")

    def test_a_stale_socket_is_replaced(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        stale.bind(self.path("var/run/kovalogd"))
        stale.close()  # the file stays, nobody behind it
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, [record(1, "::1", "u", "e", 1, "/p", 0)])
        wait_for_count(daemon.db, "transfer_records", 1)

    def test_usage_errors_exit_2_and_help_exits_0(self):
        bad = subprocess.run([KOVALOGD, "--no-such-option"], capture_output=True, text=True,
                             timeout=TIMEOUT)
        self.assertEqual(bad.returncode, 2)
        helped = subprocess.run([KOVALOGD, "--help"], capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--syslog-socket", helped.stdout)

    def test_the_background_daemon_returns_when_ready_and_cleans_up(self):
        pid_file = self.path("kovalogd.pid")
        started = subprocess.run([KOVALOGD, "--socket", self.path("var/run/kovalogd"),
                                  "--db", self.path("k.db"), "--pid-file", pid_file],
                                 capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(started.returncode, 0, started.stderr)
        with open(pid_file) as f:
            pid = int(f.read())
        send_datagrams(self.path("var/run/kovalogd"), [record(1, "::1", "u", "e", 1, "/p", 0)])
        os.kill(pid, 15)
        wait_until(lambda: not os.path.exists(pid_file), "the pid file to go")
        self.assertEqual(count(self.path("k.db"), "transfer_records"), 1)
        self.assertFalse(os.path.exists(self.path("var/run/kovalogd")))


if __name__ == "__main__":
    unittest.main()
