"""kovalogd within its limits, whoever writes to its sockets: out of
descriptors it waits instead of spinning, and hundreds of unfinished large
frames do not grow it past its stated memory bounds, nor keep it grown."""
import resource
import socket
import time
import unittest

from tools_fixture import (TIMEOUT, ToolTestCase, count, cpu_seconds, octet_counted, query,
                           resident_kib, wait_for_count, wait_until)

DESCRIPTORS = 32
CLIENTS = 150
FRAMES = 300
FRAME = 1 << 20  # as large as a frame is kept
MIB = 1024


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


class Descriptors(ToolTestCase):
    def test_out_of_descriptors_it_waits_then_takes_every_connection(self):
        daemon = self.start_daemon(preexec_fn=few_descriptors)
        clients = []
        for n in range(CLIENTS):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(daemon.syslog_socket)
            client.sendall(octet_counted(b"<14>1 - h app - - - client %d" % n))
            clients.append(client)
        # Every descriptor it has is taken by a connection that stays open;
        # the others wait in the backlog, the listener readable all along.
        wait_until(lambda: count(daemon.db, "syslog_messages") >= DESCRIPTORS // 2,
                   "the first connections to be served")
        before = cpu_seconds(daemon.process.pid)
        time.sleep(1.0)
        spent = cpu_seconds(daemon.process.pid) - before
        self.assertLess(spent, 0.5, "kovalogd spun with no descriptor left")
        self.assertLess(count(daemon.db, "syslog_messages"), CLIENTS)

        for client in clients:
            client.close()
        wait_for_count(daemon.db, "syslog_messages", CLIENTS)
        self.assertEqual(daemon.stop(), 0)
        messages = sorted(r["message"] for r in query(daemon.db, "SELECT message FROM syslog_messages"))
        self.assertEqual(messages, sorted("client %d" % n for n in range(CLIENTS)))


class Memory(ToolTestCase):
    def test_hundreds_of_unfinished_large_frames(self):
        daemon = self.start_daemon()
        pid = daemon.process.pid
        base = resident_kib(pid)
        clients = []
        for _ in range(FRAMES):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(daemon.syslog_socket)
            try:
                # All of the frame but its last byte.
                client.sendall(b"%d " % FRAME + b"x" * (FRAME - 1))
            except OSError:
                pass  # closed by kovalogd to stay within its memory
            clients.append(client)
        # What --help states: 64 MiB of unfinished frames, 16 MiB waiting for
        # the database; 32 MiB more for the database's own work and copies.
        peak = resident_kib(pid, "VmHWM")
        self.assertLess(peak - base, (64 + 16 + 32) * MIB, "grew to %d KiB from %d" % (peak, base))
        for client in clients:
            client.close()
        wait_for_count(daemon.db, "syslog_messages", FRAMES)
        wait_until(lambda: resident_kib(pid) - base < 32 * MIB,
                   "kovalogd to shrink back (%d KiB, from %d)" % (resident_kib(pid), base))

        notes = [r["error"] for r in query(daemon.db, "SELECT error FROM syslog_messages")]
        closed_by_kovalogd = [n for n in notes if n.startswith("closed by kovalogd (unfinished frames")]
        closed_by_peer = [n for n in notes if n.startswith("connection closed inside")]
        self.assertEqual(len(closed_by_kovalogd) + len(closed_by_peer), FRAMES, set(notes))
        self.assertGreaterEqual(len(closed_by_kovalogd), FRAMES - 64)
        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
