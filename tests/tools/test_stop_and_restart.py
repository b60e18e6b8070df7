"""Stopping commits everything received; a daemon killed in the middle of a
stream leaves a stale socket that the next one replaces."""
import os
import signal
import subprocess
import unittest

from tools_fixture import (BURST_SENDER, KOVAROOT, TIMEOUT, ToolTestCase, count, query,
                           send_datagrams, send_stream, octet_counted, wait_until)


def records(n, user="stop"):
    return [("<6>192.0.2.1\t%s\tread\t%d\t/v/%d\t0" % (user, i, i)).encode() for i in range(n)]


class Stop(ToolTestCase):
    def stop_right_after_sending(self, sig):
        daemon = self.start_daemon()
        send_datagrams(daemon.socket, records(3000))
        send_stream(daemon.syslog_socket, [octet_counted(b"<14>1 - h AfpGate - - - last")])
        # No waiting for the database: the stop itself must store it all.
        self.assertEqual(daemon.stop(sig), 0)
        self.assertEqual(count(daemon.db, "transfer_records"), 3000)
        self.assertEqual(count(daemon.db, "syslog_messages"), 1)
        self.assertIn("3001 records stored", daemon.stderr_lines[-1])

    def test_sigterm_stores_what_was_received(self):
        self.stop_right_after_sending(signal.SIGTERM)

    def test_sigint_stores_what_was_received(self):
        self.stop_right_after_sending(signal.SIGINT)

    def test_the_sockets_are_removed_at_the_stop(self):
        daemon = self.start_daemon()
        daemon.stop()
        self.assertFalse(os.path.exists(daemon.socket))
        self.assertFalse(os.path.exists(daemon.syslog_socket))


class Restart(ToolTestCase):
    def test_a_killed_daemon_is_replaced_in_the_middle_of_a_stream(self):
        first = self.start_daemon(syslog=False)
        # Sends until its input closes.
        sender = subprocess.Popen([KOVAROOT, self.root, BURST_SENDER, "0", "stream", "200"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        wait_until(lambda: count(first.db, "transfer_records") >= 100, "the stream to start")
        first.kill()  # no clean stop: the socket file stays behind

        second = self.start_daemon(syslog=False)
        wait_until(lambda: count(second.db, "transfer_records") >= 200,
                   "the stream to reach the new daemon")
        out, _ = sender.communicate(timeout=TIMEOUT)  # closes its input
        self.assertEqual(second.stop(), 0)

        handed_over, last = map(int, out.split())
        self.assertLessEqual(count(second.db, "transfer_records"), handed_over)
        # The sender reconnected: its last record is in.
        self.assertEqual(query(second.db, "SELECT max(size) AS n FROM transfer_records")[0]["n"],
                         last)


if __name__ == "__main__":
    unittest.main()
