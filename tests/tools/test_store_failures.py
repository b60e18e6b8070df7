"""A database that cannot store: kovalogd stops reading so that the senders
wait, tries again, and at the stop appends what it could not store to the
spill file beside the database, counted exactly in its last message."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest

from tools_fixture import (BURST_SENDER, KOVAROOT, TIMEOUT, Daemon, ToolTestCase, blocked_in_write,
                           octet_counted, query, send_stream, unescape, wait_for_count,
                           wait_until)

UNSHARE = shutil.which("unshare")
# Inside a user and mount namespace of its own (no root needed): an 8 MiB
# tmpfs under the database, kovalogd on it, and what it leaves copied out
# before the namespace, and the tmpfs with it, goes.
ON_SMALL_DISK = ('disk=$1 out=$2 size=$3; shift 3; '
                 'mount -t tmpfs -o size=$size kvdisk "$disk" || exit 125; '
                 '"$@"; status=$?; cp "$disk"/* "$out"/ 2>/dev/null; exit $status')


def on_small_disk(disk, out, size):
    return [UNSHARE, "-rm", "sh", "-c", ON_SMALL_DISK, "sh", disk, out, size]


def tmpfs_in_namespace_works():
    if not UNSHARE:
        return False
    probe = subprocess.run([UNSHARE, "-rm", "sh", "-c", "mount -t tmpfs -o size=1m kv /mnt"],
                           capture_output=True, timeout=TIMEOUT)
    return probe.returncode == 0


def sequence_numbers(raw_records):
    """The burst sender's records carry their number as the size."""
    return [int(raw.split(b"\t")[3]) for raw in raw_records]


class SendersWait:
    def wait_for_senders_to_block(self, daemon, sender):
        wait_until(lambda: daemon.said("not reading until they are") or daemon.process.poll() is not None,
                   "the store to fail")
        self.assertIsNone(daemon.process.poll(), "\n".join(daemon.stderr_lines))
        # A daemon that went on reading would let the sender through: it
        # stays in write(2), look after look.
        looks = 0
        deadline = time.monotonic() + TIMEOUT
        while looks < 20:
            self.assertLess(time.monotonic(), deadline, "the sender never waited")
            looks = looks + 1 if blocked_in_write(sender.pid) else 0
            time.sleep(0.02)


class FullDisk(ToolTestCase, SendersWait):
    @unittest.skipUnless(tmpfs_in_namespace_works(), "no unprivileged user+mount namespace here")
    def test_every_record_handed_over_is_a_row_or_a_spill_line(self):
        disk, out = self.path("disk"), self.path("out")
        os.mkdir(disk)
        os.mkdir(out)
        pid_file = self.path("kovalogd.pid")
        daemon = self.start_daemon(
            db=os.path.join(disk, "kovalog.db"), extra=["--pid-file", pid_file],
            wrapper=on_small_disk(disk, out, "8m"))
        with open(pid_file) as f:
            kovalogd = int(f.read())
        # Until its input closes, as fast as the daemon takes them.
        sender = subprocess.Popen([KOVAROOT, self.root, BURST_SENDER, "0", "full"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.wait_for_senders_to_block(daemon, sender)
        # Received while the store fails: the stop spills it, escaped.
        awkward = b"<14>1 - h app - - - a\nforged\rline\twith \\ and \x01"
        send_stream(daemon.syslog_socket, [octet_counted(awkward)])

        os.kill(kovalogd, signal.SIGTERM)
        self.assertEqual(daemon.wait(), 1, "\n".join(daemon.stderr_lines))
        handed_over, last = map(int, sender.communicate(timeout=TIMEOUT)[0].split())

        rows = [bytes(r["raw"]) for r in query(os.path.join(out, "kovalog.db"),
                                                "SELECT raw FROM transfer_records")]
        with open(os.path.join(out, "kovalog.db.spill"), "rb") as spill:
            lines = spill.read().split(b"\n")
        self.assertEqual(lines.pop(), b"")  # the last line ends too
        spilled = [line.split(b" ", 3) for line in lines]
        spilled_records = [unescape(raw) for channel, _, _, raw in spilled if channel == b"transfer"]
        self.assertIn([b"syslog", awkward], [[c, unescape(raw)] for c, _, _, raw in spilled])
        # Each with its sender: uid:gid:pid as the daemon saw them (its user
        # namespace maps this test's ids to 0).
        senders = {sender for channel, _, sender, _ in spilled if channel == b"transfer"}
        self.assertEqual(senders, {b"0:0:%d" % sender.pid})

        self.assertGreater(len(rows), 0)
        self.assertGreater(len(spilled_records), 0)
        # Every call that returned 0 once, in a row or in a line, none twice.
        self.assertEqual(sorted(sequence_numbers(rows + spilled_records)), list(range(last + 1)))
        self.assertEqual(handed_over, last + 1)
        report = daemon.stderr_lines[-1]
        match = re.search(r"stopped, (\d+) records stored, (\d+) received and not stored: (\d+) "
                          r"written to (\S+)$", report)
        self.assertIsNotNone(match, report)
        self.assertEqual([int(n) for n in match.groups()[:3]],
                         [len(rows), len(spilled), len(spilled)])
        self.assertEqual(match.group(4), os.path.join(disk, "kovalog.db.spill"))


class DiskTooSmallForTheSpillReserve(ToolTestCase):
    @unittest.skipUnless(tmpfs_in_namespace_works(), "no unprivileged user+mount namespace here")
    def test_kovalogd_refuses_to_start_and_leaves_nothing(self):
        disk, out = self.path("disk"), self.path("out")
        os.mkdir(disk)
        os.mkdir(out)
        daemon = Daemon(self.root, db=os.path.join(disk, "kovalog.db"),
                        wrapper=on_small_disk(disk, out, "600k"))
        self.daemons.append(daemon)
        self.assertEqual(daemon.wait(), 1, "\n".join(daemon.stderr_lines))
        said = "\n".join(daemon.stderr_lines)
        self.assertIn(os.path.join(disk, "kovalog.db.spill") + ": cannot reserve 4 MiB", said)
        self.assertIn("No space left on device", said)
        self.assertFalse(daemon.said("ready"))
        # No database, no spill file, no socket left for senders to write to.
        self.assertEqual(os.listdir(out), [])
        self.assertFalse(os.path.exists(daemon.socket))
        self.assertFalse(os.path.exists(daemon.syslog_socket))


class LockedDatabase(ToolTestCase, SendersWait):
    def test_senders_wait_while_it_is_locked_and_everything_is_stored_after(self):
        daemon = self.start_daemon(syslog=False)
        holder = sqlite3.connect(daemon.db, isolation_level=None, timeout=TIMEOUT)
        holder.execute("BEGIN EXCLUSIVE")
        sender = subprocess.Popen([KOVAROOT, self.root, BURST_SENDER, "0", "locked"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.wait_for_senders_to_block(daemon, sender)
        self.assertIn("locked", "\n".join(daemon.stderr_lines))
        holder.execute("COMMIT")
        holder.close()

        wait_until(lambda: daemon.said("stored again"), "the store to work again")
        handed_over, last = map(int, sender.communicate(timeout=TIMEOUT)[0].split())
        self.assertEqual(handed_over, last + 1)
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(daemon.stderr_lines[-1],
                         "kovalogd: stopped, %d records stored" % handed_over)
        self.assertEqual(sorted(sequence_numbers(
            [bytes(r["raw"]) for r in query(daemon.db, "SELECT raw FROM transfer_records")])),
            list(range(handed_over)))
        self.assertFalse(os.path.exists(daemon.db + ".spill"))


if __name__ == "__main__":
    unittest.main()
