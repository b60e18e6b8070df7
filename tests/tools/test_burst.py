"""A burst from several sending processes at once: every record stored."""
import subprocess
import unittest

from tools_fixture import (BURST_SENDER, KOVAROOT, TIMEOUT, ToolTestCase, count, query,
                           wait_for_count)

SENDERS = 8
PER_SENDER = 12_500


class Burst(ToolTestCase):
    def test_100000_records_from_8_senders_none_lost(self):
        daemon = self.start_daemon(syslog=False)
        senders = [subprocess.Popen([KOVAROOT, self.root, BURST_SENDER, str(PER_SENDER),
                                     "sender%d" % n],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
                   for n in range(SENDERS)]
        for sender in senders:
            out, err = sender.communicate(timeout=TIMEOUT)
            self.assertEqual(sender.returncode, 0, err)
            self.assertEqual(out.split(), [str(PER_SENDER), str(PER_SENDER - 1)])

        total = SENDERS * PER_SENDER
        wait_for_count(daemon.db, "transfer_records", total)
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(count(daemon.db, "transfer_records"), total)
        per_sender = query(daemon.db,
                           "SELECT user, count(DISTINCT size) AS n, min(size) AS lo, "
                           "max(size) AS hi, count(error) AS errors "
                           "FROM transfer_records GROUP BY user ORDER BY user")
        self.assertEqual(len(per_sender), SENDERS)
        for row in per_sender:
            self.assertEqual((row["n"], row["lo"], row["hi"], row["errors"]),
                             (PER_SENDER, 0, PER_SENDER - 1, 0), row["user"])


if __name__ == "__main__":
    unittest.main()
