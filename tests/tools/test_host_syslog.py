"""kovaroot keeps a host's syslog inside the root: what a host sends through
the C library's syslog family arrives at ROOT/dev/log (kovalogd --dev-log)
or, with nobody there, in ROOT/diagnostics.log, and never at the machine's
/dev/log. The machine's /dev/log is a private one of the test's (a tmpfs on
/dev in a user and mount namespace), which also shows what the C library
itself sends for the same calls."""
import json
import os
import re
import socket
import sqlite3
import subprocess
import unittest

from tools_fixture import (KOVAROOT, TIMEOUT, DatagramReceiver, ToolTestCase, query,
                           wait_for_count, wait_until)

HOST = os.environ.get("SYSLOG_HOST", "kovalog_syslog_host")
HERE = os.path.dirname(os.path.abspath(__file__))

# Every call of the family and what openlog(), closelog() and setlogmask()
# change, in an order where each one shows. (LOG_LOCAL3 = 152, LOG_PID = 1,
# LOG_PERROR = 32; 29 = daemon.notice; 1027 has bits outside any priority.)
SCENARIO = [
    "syslog:6:before openlog",
    "openlog:hostd:1:152",
    "syslog:4:warning with the pid",
    "vsyslog:3:through vsyslog",
    "chk:29:daemon notice through __syslog_chk",
    "vchk:6:through __vsyslog_chk",
    "errno:2:3:open",
    "syslog:1027:unknown bits",
    "mask:5",
    "syslog:7:debug, masked",
    "syslog:5:notice, kept",
    "mask:7",
    "openlog:-:0:0",
    "syslog:3:a null ident keeps the last, facility 0 is kern",
    "openlog:hostd:1:152",
    "openlog:perr:32:0",
    "syslog:6:on stderr too",
    "closelog",
    "syslog:3:after closelog",
    "syslog:6:tab\there, newline\nthere, \x01 and \x7f, back\\slash",
]
DIRECT = "direct:a client of its own"

STAMP = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ")
PID = re.compile(r"\[\d+\]")


def normalised(message):
    """Time stamp and process id out: they differ between two runs."""
    return PID.sub("[PID]", STAMP.sub(r"<\1>STAMP ", message))


def escaped(message):
    out = ""
    for c in message:
        if c in "\\\t\n":
            out += {"\\": "\\\\", "\t": "\\t", "\n": "\\n"}[c]
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out += "\\x%02x" % ord(c)
        else:
            out += c
    return out


def namespaces_work():
    return subprocess.run(["unshare", "-r", "-m", "true"], capture_output=True).returncode == 0


class HostSyslogTestCase(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.dev_log = self.path("dev/log")
        self.diagnostics = self.path("diagnostics.log")

    def run_host(self, actions, under_root=True, environment=None):
        command = ([KOVAROOT, self.root] if under_root else []) + [HOST] + list(actions)
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT, env=environment)

    def remove_outputs(self):
        """Between the cases of a table: the socket file and the file."""
        for path in (self.dev_log, self.diagnostics):
            if os.path.exists(path):
                os.unlink(path)

    def file_lines(self):
        if not os.path.exists(self.diagnostics):
            return []
        with open(self.diagnostics, "rb") as lines:
            return lines.read().decode("latin-1").split("\n")[:-1]


@unittest.skipUnless(namespaces_work(), "no user and mount namespaces here (unshare -r -m)")
class BesideTheCLibrary(HostSyslogTestCase):
    """The machine's /dev/log is the test's own, in a namespace."""

    def in_private_dev(self, command, environment=None):
        output = self.path("machine-dev-log.json")
        result = subprocess.run(
            ["unshare", "-r", "-m", "python3", "-B", os.path.join(HERE, "in_private_dev.py"),
             output, "--"] + command,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, env=environment)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        with open(output) as found:
            machine = json.load(found)
        os.unlink(output)
        self.assertEqual(machine["status"], 0, result.stderr.decode(errors="replace"))
        return machine["datagrams"], result.stderr.decode("latin-1")

    def c_library(self, actions, environment=None):
        return self.in_private_dev([HOST] + actions, environment)

    def test_a_host_under_kovaroot_sends_what_the_c_library_sends_but_to_the_root(self):
        expected, expected_stderr = self.c_library(SCENARIO)
        # What the comparison rests on, as the C library does it.
        self.assertTrue(any(m.endswith("syslog: unknown facility/priority: 403") for m in expected))
        self.assertFalse(any("masked" in m for m in expected))
        self.assertIn("perr: on stderr too\n", expected_stderr)

        receiver = DatagramReceiver(self.dev_log)
        machine, stderr = self.in_private_dev([KOVAROOT, self.root, HOST] + SCENARIO + [DIRECT])
        received = [d.decode("latin-1") for d in receiver.finish()]

        self.assertEqual(machine, [])
        self.assertIn("<14>direct: a client of its own", received)
        received.remove("<14>direct: a client of its own")
        # A receiver this far behind (which only a loaded machine makes) sends
        # messages to the file: together they are what the C library sent.
        self.assertEqual(
            sorted([normalised(escaped(m)) for m in received] +
                   [normalised(line) for line in self.file_lines()]),
            sorted(normalised(escaped(m)) for m in expected))
        self.assertEqual(PID.sub("[PID]", stderr), PID.sub("[PID]", expected_stderr))

    def test_without_a_listener_each_message_is_one_escaped_line_of_the_file(self):
        expected, _ = self.c_library(SCENARIO)
        for stale_socket in (False, True):
            with self.subTest(stale_socket=stale_socket):
                self.remove_outputs()
                if stale_socket:  # a socket file nobody receives on
                    DatagramReceiver(self.dev_log).finish()
                machine, _ = self.in_private_dev([KOVAROOT, self.root, HOST] + SCENARIO)
                self.assertEqual(machine, [])
                lines = self.file_lines()
                self.assertEqual([normalised(line) for line in lines],
                                 [normalised(escaped(m)) for m in expected])
                self.assertTrue(all(STAMP.match(line) for line in lines), lines)

    def test_left_to_the_c_library_when_asked_or_without_a_root(self):
        expected, _ = self.c_library(SCENARIO)
        library = os.path.join(os.path.dirname(KOVAROOT), "libkovaroot.so")
        switched_off = dict(os.environ, KOVAROOT_SYSLOG="off")
        no_root = {k: v for k, v in os.environ.items() if k != "KOVALOG_ROOT"}
        no_root["LD_PRELOAD"] = library
        for name, command, environment in (
                ("KOVAROOT_SYSLOG=off", [KOVAROOT, self.root, HOST], switched_off),
                ("KOVALOG_ROOT unset", [HOST], no_root)):
            with self.subTest(name):
                machine, _ = self.in_private_dev(command + SCENARIO + [DIRECT], environment)
                self.assertEqual([normalised(m) for m in machine],
                                 [normalised(m) for m in expected] +
                                 ["<14>direct: a client of its own"])
                self.assertFalse(os.path.exists(self.diagnostics))


class UnderTheRoot(HostSyslogTestCase):
    @unittest.skipUnless(namespaces_work(), "no user namespaces here (unshare -r)")
    def test_a_host_that_chroots_goes_on_through_what_it_opened_before(self):
        jail = self.path("jail")
        os.makedirs(jail)
        # LeakSanitizer (the asan run) reads /proc at the exit, which the
        # jail has not.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        # LOG_NDELAY = 8: opened at openlog(), as the C library does.
        for name, before in (("a message before", ["syslog:6:before"]),
                             ("LOG_NDELAY", ["openlog:early:8:0"])):
            for listening in (True, False):
                with self.subTest(name, listening=listening):
                    self.remove_outputs()
                    receiver = DatagramReceiver(self.dev_log) if listening else None
                    result = subprocess.run(
                        ["unshare", "-r", KOVAROOT, self.root, HOST] + before +
                        ["chroot:" + jail, "syslog:6:inside the jail"],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                        env=environment)
                    arrived = ([d.decode() for d in receiver.finish()] if listening
                               else self.file_lines())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(arrived and arrived[-1].endswith(": inside the jail"), arrived)

    def test_a_descriptor_the_host_closed_and_reused_is_never_touched(self):
        held = self.path("held.txt")
        for listening in (True, False):
            with self.subTest(listening=listening):
                self.remove_outputs()
                receiver = DatagramReceiver(self.dev_log) if listening else None
                # The kept socket and file go; the host's file takes the first
                # of their numbers.
                result = self.run_host(["syslog:6:before", "closeall:64", "hold:" + held,
                                        "syslog:6:after", "write:the host's own"])
                arrived = ([d.decode() for d in receiver.finish()] if listening
                           else self.file_lines())
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(held) as found:
                    self.assertEqual(found.read(), "the host's own")
                self.assertEqual([m.split(": ", 1)[1] for m in arrived], ["before", "after"])

    def test_a_message_is_cut_at_2047_bytes_header_included(self):
        receiver = DatagramReceiver(self.dev_log)
        self.run_host(["long:6:0"])
        header = len(receiver.finish()[0])
        for total, kept in ((2046, 2046), (2047, 2047), (2048, 2047), (5000, 2047)):
            with self.subTest(total=total):
                self.remove_outputs()
                receiver = DatagramReceiver(self.dev_log)
                self.assertEqual(self.run_host(["long:6:%d" % (total - header)]).returncode, 0)
                [message] = receiver.finish()
                self.assertEqual(len(message), kept)
                self.assertEqual(message[header:], b"x" * (kept - header))

    def test_threads_lose_nothing_and_tear_no_line(self):
        threads, each = 8, 250
        daemon = self.start_daemon(extra=("--dev-log", self.dev_log))
        result = self.run_host(["threads:%d:%d" % (threads, each)])
        self.assertEqual(result.returncode, 0, result.stderr)
        # A full queue sends a message to the file instead of waiting.
        in_file = self.file_lines()
        wait_for_count(daemon.db, "diagnostics", threads * each - len(in_file))
        daemon.stop()
        stored = [r["message"] for r in query(daemon.db, "SELECT message FROM diagnostics")]
        line = re.compile(r"^<14>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d kovalog_syslog_host: (.*)$")
        from_file = [line.match(l).group(1) for l in in_file]
        self.assertEqual(sorted(stored + from_file),
                         sorted("thread %d message %d" % (t, n)
                                for t in range(threads) for n in range(each)))


class KovalogdDevLog(HostSyslogTestCase):
    def test_the_librarys_diagnostics_show_in_query_diagnostics(self):
        daemon = self.start_daemon(extra=("--dev-log", self.dev_log))
        rejected = self.kovalog("send", "webdav", "--ip", "files.example", "--user", "carol",
                                "--event", "read", "--path", "/dav/a.txt", under_root=True)
        self.assertEqual(rejected.returncode, 1)
        wait_for_count(daemon.db, "diagnostics", 1)
        daemon.stop()
        [row] = json.loads(self.kovalog("query", "--db", daemon.db, "--diagnostics",
                                        "--format", "json", check=True).stdout)
        self.assertEqual((row["facility"], row["severity"]), (1, 3))  # user.err
        self.assertEqual(row["app_name"], "kovalog")
        self.assertIn("Bad parameter", row["message"])
        self.assertIsNone(row["error"])
        table = self.kovalog("query", "--db", daemon.db, "--diagnostics", check=True)
        self.assertIn("user.err", table.stdout.decode())
        self.assertIn("Bad parameter", table.stdout.decode())
        self.assertFalse(os.path.exists(self.diagnostics))

    def test_a_host_message_is_stored_with_its_fields_and_printed(self):
        daemon = self.start_daemon(extra=("--dev-log", self.dev_log), capture_stdout=True)
        self.run_host(["openlog:hostd:1:152", "errno:2:4:open", "syslog:6:a\tb\nc"])
        wait_for_count(daemon.db, "diagnostics", 2)
        pid = daemon.process.pid
        daemon.stop()
        rows = query(daemon.db, "SELECT * FROM diagnostics ORDER BY id")
        self.assertEqual([(r["facility"], r["severity"], r["app_name"], r["message"])
                          for r in rows],
                         [(19, 4, "hostd", "open: No such file or directory"),
                          (19, 6, "hostd", "a\tb\nc")])
        self.assertTrue(all(r["procid"].isdigit() and r["procid"] != str(pid) for r in rows))
        self.assertTrue(all(STAMP.match(bytes(r["raw"]).decode()) for r in rows))
        self.assertTrue(any(l.startswith("diag ") and l.endswith("hostd[%s]: a\\tb\\nc"
                                                                  % rows[1]["procid"])
                            for l in daemon.stdout_lines), daemon.stdout_lines)

    def test_while_the_database_is_locked_hosts_go_on_and_lose_nothing(self):
        daemon = self.start_daemon(extra=("--dev-log", self.dev_log))
        holder = sqlite3.connect(daemon.db, isolation_level=None, timeout=TIMEOUT)
        holder.execute("BEGIN EXCLUSIVE")
        self.run_host(["syslog:6:the first"])
        wait_until(lambda: daemon.said("not reading until they are"), "the store to fail")
        # kovalogd reads nothing now: the kernel queues max_dgram_qlen + 1
        # datagrams, and each later message goes to the file after its wait.
        with open("/proc/sys/net/unix/max_dgram_qlen") as limit:
            queued = int(limit.read()) + 1
        messages = ["message %d" % n for n in range(queued + 9)]
        result = self.run_host(["syslog:6:" + m for m in messages])
        self.assertEqual(result.returncode, 0, result.stderr)
        in_file = [line.split(": ", 1)[1] for line in self.file_lines()]
        self.assertGreaterEqual(len(in_file), 9)
        holder.execute("COMMIT")
        holder.close()
        wait_for_count(daemon.db, "diagnostics", 1 + len(messages) - len(in_file))
        self.assertEqual(daemon.stop(), 0)
        stored = [r["message"] for r in query(daemon.db, "SELECT message FROM diagnostics")]
        self.assertEqual(sorted(stored + in_file), sorted(["the first"] + messages))

    def test_a_datagram_not_in_syslog_form_is_kept_with_its_reason(self):
        daemon = self.start_daemon(extra=("--dev-log", self.dev_log))
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"no priority here", self.dev_log)
        wait_for_count(daemon.db, "diagnostics", 1)
        daemon.stop()
        [row] = query(daemon.db, "SELECT * FROM diagnostics")
        self.assertIn("<PRI>", row["error"])
        self.assertEqual(bytes(row["raw"]), b"no priority here")

    def test_other_filters_are_refused_with_diagnostics(self):
        self.start_daemon(extra=("--dev-log", self.dev_log)).stop()
        db = self.path("kovalog.db")
        result = self.kovalog("query", "--db", db, "--diagnostics", "--user", "alice")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--since and --until", result.stderr.decode())
        both = self.kovalog("query", "--db", db, "--diagnostics", "--syslog")
        self.assertEqual(both.returncode, 2)

    def test_a_database_of_an_older_kovalogd_says_what_is_missing(self):
        self.start_daemon().stop()
        db = self.path("kovalog.db")
        connection = sqlite3.connect(db)
        connection.execute("DROP TABLE diagnostics")
        connection.commit()
        connection.close()
        result = self.kovalog("query", "--db", db, "--diagnostics")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no table diagnostics", result.stderr.decode())
        self.start_daemon().stop()
        self.kovalog("query", "--db", db, "--diagnostics", check=True)


if __name__ == "__main__":
    unittest.main()
