"""Real smbclient sessions against smbd with vfs_kovalog: one record per
completed operation, with its user, address, size and absolute path, and the
level file deciding per operation."""
import os
import signal
import subprocess

# Loaded before the tests mount their copy of smbd's module folder.
from samba import credentials
from samba.samba3 import libsmb_samba_internal as libsmb
from samba.samba3 import param as s3param

from samba_host import (EXDEV_COPY_SHIM, PASSWORD, SHARE, SLOW_MACHINE_SHIM, USERS, SambaTestCase,
                        main)
from tools_fixture import count, wait_for_count, wait_until

PUT_SIZE = 200_003  # more than one write of smbclient's
COPY_SIZE = (3 << 20) + 5  # more than one chunk of a server-side copy
KILLED_PUT_SIZE = 64 << 20
# How many bytes of each killed client's put have landed when it dies.
KILL_AT = (1, 256 << 10, 1 << 20, 4 << 20, 8 << 20, 16 << 20)
# The longest a close waits for a killed client's writes to land, in seconds.
ABANDONED_WRITES_WAIT = 2


def kill_mid_put(case, source, name, landed):
    """A put of source to name, its client killed once landed bytes are in
    the file."""
    path = case.share_path(name)
    client = subprocess.Popen(
        ["smbclient", "--configfile=" + case.smb_conf, "-U", "alice%" + PASSWORD, "-E",
         "//127.0.0.1/" + SHARE, "-c", "put %s %s" % (source, name)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Killed by how much landed, not after a time: a loaded machine may
    # not have begun the put by then, a fast one finished it.
    wait_until(lambda: client.poll() is not None or
               (os.path.exists(path) and os.path.getsize(path) >= landed),
               "%d bytes in %s" % (landed, name))
    client.send_signal(signal.SIGKILL)
    client.wait()


class Transfers(SambaTestCase):

    def session(self):
        """Every operation the module logs, a failed one, and a second user."""
        source = self.local_file("upload.bin", PUT_SIZE)
        small = self.local_file("small.txt", 17)
        self.smbclient([
            "put %s a.bin" % source,
            "get a.bin %s" % self.root.join("download.bin"),
            "mkdir d",
            "rename a.bin d\\b.bin",
            "del d\\b.bin",
            "rmdir d",
        ])
        # Fails: nothing there, so nothing is logged.
        self.smbclient(["del missing.bin"], check=False)
        self.smbclient(["put %s bob.txt" % small], user=USERS[1])
        with open(self.root.join("download.bin"), "rb") as got, open(source, "rb") as sent:
            self.assertEqual(got.read(), sent.read())

    def expected(self):
        alice, bob = USERS
        return [
            (alice, "write", PUT_SIZE, self.share_path("a.bin"), 0),
            (alice, "read", PUT_SIZE, self.share_path("a.bin"), 0),
            (alice, "mkdir", 0, self.share_path("d"), 1),
            (alice, "rename", PUT_SIZE, self.share_path("d/b.bin"), 0),
            (alice, "delete", PUT_SIZE, self.share_path("d/b.bin"), 0),
            (alice, "rmdir", 0, self.share_path("d"), 1),
            (bob, "write", 17, self.share_path("bob.txt"), 0),
        ]

    def test_one_record_per_completed_operation(self):
        self.start_smbd()
        self.session()
        self.assertEqual([r.key() for r in self.records()], self.expected())

    def test_level_file_without_read_drops_exactly_the_reads(self):
        self.write_level_file("[SmbGate]\nwrite=1\ndelete=1\nrmdir=1\nrename=1\nmkdir=1\n"
                              "permission change=1\nread=0\n")
        self.start_smbd()
        self.session()
        self.assertEqual([r.key() for r in self.records()],
                         [e for e in self.expected() if e[1] != "read"])

    def test_a_lost_record_does_not_fail_the_operation(self):
        self.start_smbd()
        self.daemon.stop()
        source = self.local_file("upload.bin", 4096)
        self.smbclient(["put %s kept.bin" % source])
        with open(self.share_path("kept.bin"), "rb") as stored, open(source, "rb") as sent:
            self.assertEqual(stored.read(), sent.read())
        self.stop_smbd()
        # Once, at level 0, with the entry's result and the event.
        said = "kovalog: KOVALogSMBXferLog returned -1: the write of %s is not in the transfer log" \
            % self.share_path("kept.bin")
        self.assertEqual(self.smbd_messages().count(said), 1, self.smbd_messages())



class Copies(SambaTestCase):

    def test_a_server_side_copy_is_a_read_of_the_source_and_a_write_of_the_copy(self):
        self.start_smbd()
        source = self.local_file("upload.bin", COPY_SIZE)
        self.smbclient(["put %s a.bin" % source, "scopy a.bin b.bin"])
        with open(self.share_path("b.bin"), "rb") as copy, open(source, "rb") as sent:
            self.assertEqual(copy.read(), sent.read())
        records = [r.key() for r in self.records()]
        self.assertEqual(records[0], ("alice", "write", COPY_SIZE, self.share_path("a.bin"), 0))
        self.assertEqual(sorted(records[1:]), [
            ("alice", "read", COPY_SIZE, self.share_path("a.bin"), 0),
            ("alice", "write", COPY_SIZE, self.share_path("b.bin"), 0)])


class CopiesByReadsAndWrites(Copies):
    """smbd copies by its own reads and writes, which the module counts as
    well: the copy still counts once."""
    PRELOAD = (EXDEV_COPY_SHIM,)


class Truncation(SambaTestCase):
    # The bindings truncate over SMB1.
    GLOBAL_OPTIONS = "  server min protocol = NT1\n"

    def test_a_file_truncated_through_an_open_is_a_write(self):
        self.start_smbd()
        self.smbclient(["put %s cut.txt" % self.local_file("f", 9)])
        parameters = s3param.get_context()
        parameters.load(self.smb_conf)
        user = credentials.Credentials()
        user.guess(parameters)
        user.set_username(USERS[0])
        user.set_password(PASSWORD)
        connection = libsmb.Conn("127.0.0.1", SHARE, parameters, user, force_smb1=True)
        # An open of the file as it is, then SetEndOfFile.
        fnum = connection.create("cut.txt", DesiredAccess=0x12019F, CreateDisposition=1)
        connection.truncate(fnum, 3)
        connection.close(fnum)
        self.assertEqual(os.path.getsize(self.share_path("cut.txt")), 3)
        self.assertEqual([r.key() for r in self.records()], [
            ("alice", "write", 9, self.share_path("cut.txt"), 0),
            ("alice", "write", 0, self.share_path("cut.txt"), 0)])



class ChangedFiles(SambaTestCase):

    def test_an_empty_file_made_or_emptied_is_a_write_of_no_bytes(self):
        self.start_smbd()
        empty = self.local_file("empty", 0)
        self.smbclient(["put %s new.txt" % empty, "put %s full.txt" % self.local_file("f", 9),
                        "put %s full.txt" % empty, "get full.txt %s" % self.root.join("got")])
        self.assertEqual([r.key() for r in self.records()], [
            ("alice", "write", 0, self.share_path("new.txt"), 0),
            ("alice", "write", 9, self.share_path("full.txt"), 0),
            ("alice", "write", 0, self.share_path("full.txt"), 0)])

    def test_clients_killed_mid_put_have_records_of_the_bytes_on_disk(self):
        self.start_smbd()
        source = self.local_file("big.bin", KILLED_PUT_SIZE)
        names = ["k%d.bin" % n for n in range(len(KILL_AT))]
        for name, landed in zip(names, KILL_AT):
            kill_mid_put(self, source, name, landed)
        # Each session's process closes its file as it ends.
        wait_for_count(self.daemon.db, "transfer_records", len(names))
        records = self.records()
        on_disk = [(name, os.path.getsize(self.share_path(name))) for name in names]
        self.assertTrue(any(0 < size < KILLED_PUT_SIZE for _, size in on_disk), on_disk)
        self.assertEqual(sorted((os.path.basename(r.path), r.size) for r in records), on_disk)


class SlowLooks(SambaTestCase):
    """smbd on a machine so loaded that a killed put leaves writes
    unanswered and every look the module takes at its file comes a quarter
    of a second late."""
    PRELOAD = (SLOW_MACHINE_SHIM,)

    def test_the_wait_for_abandoned_writes_keeps_its_bound_by_the_clock(self):
        self.start_smbd()
        source = self.local_file("big.bin", KILLED_PUT_SIZE)
        kill_mid_put(self, source, "slow.bin", 1 << 20)
        # At most 2 s of waiting, however slow each look: counted in looks,
        # a hundred of them to see the size settle would take 25 s.
        wait_until(lambda: count(self.daemon.db, "transfer_records") >= 1,
                   "the killed put's record", timeout=ABANDONED_WRITES_WAIT + 8)
        (record,) = self.records()
        self.assertEqual((os.path.basename(record.path), record.size),
                         ("slow.bin", os.path.getsize(self.share_path("slow.bin"))))


if __name__ == "__main__":
    main()
