"""Real smbclient sessions against smbd with vfs_kovalog: one record per
completed operation, with its user, address, size and absolute path, and the
level file deciding per operation."""
import os

from samba_host import USERS, SambaTestCase, main

PUT_SIZE = 200_003  # more than one write of smbclient's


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
        self.assertIn("kovalog: write of %s not logged" % self.share_path("kept.bin"),
                      self.smbd_messages())


if __name__ == "__main__":
    main()
