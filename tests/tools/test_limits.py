"""kovalogd within its limits, whoever writes to its sockets: at its
descriptor limit it neither spins nor leaves connections waiting, and
hundreds of unfinished large frames do not grow it past its stated memory
bounds, nor keep it grown."""
import os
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


def still_open(client):
    """Whether kovalogd keeps its end of client open (it never writes)."""
    client.setblocking(False)
    try:
        return client.recv(1) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


class Descriptors(ToolTestCase):
    def test_at_its_descriptor_limit_it_serves_every_connection_without_spinning(self):
        daemon = self.start_daemon(preexec_fn=few_descriptors)
        clients = []
        for n in range(CLIENTS):
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(daemon.syslog_socket)
            if n == CLIENTS // 2:
                # Slow to send, as on a loaded machine: not closed for that.
                time.sleep(0.2)
            client.sendall(octet_counted(b"<14>1 - h app - - - client %d" % n))
            clients.append(client)
        # Far more clients than descriptors, all still connected: the ones
        # idle longest make room for the others.
        wait_for_count(daemon.db, "syslog_messages", CLIENTS)
        before = cpu_seconds(daemon.process.pid)
        time.sleep(1.0)
        self.assertLess(cpu_seconds(daemon.process.pid) - before, 0.5, "kovalogd spun")
        # Each had sent its message before the next connected: the ones
        # closed are the oldest, and the newest are still served.
        open_now = [still_open(client) for client in clients]
        kept = open_now.count(True)
        self.assertEqual(open_now, [False] * (CLIENTS - kept) + [True] * kept)
        self.assertGreater(kept, 0)
        self.assertGreaterEqual(CLIENTS - kept, CLIENTS - DESCRIPTORS)
        for client in clients:
            client.close()
        self.assertEqual(daemon.stop(), 0)
        rows = query(daemon.db, "SELECT message, error FROM syslog_messages")
        self.assertEqual(sorted(r["message"] for r in rows),
                         sorted("client %d" % n for n in range(CLIENTS)))
        self.assertTrue(all(r["error"] is None for r in rows))


class Memory(ToolTestCase):
    # A sanitizer's shadow memory and quarantine hide the daemon's own.
    @unittest.skipIf(os.environ.get("KOVALOG_SANITIZE"), "kovalogd runs instrumented")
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
        # What --help states: 64 MiB of unfinished frames, 2 MiB waiting for
        # the database; 32 MiB more for the database's own work and copies.
        peak = resident_kib(pid, "VmHWM")
        self.assertLess(peak - base, (64 + 2 + 32) * MIB, "grew to %d KiB from %d" % (peak, base))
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
        # And as many as the 64 MiB hold, not fewer: each frame's buffer is
        # its size (the length text and the rest take the room of one).
        self.assertGreaterEqual(len(closed_by_peer), 64 - 1)
        self.assertEqual(daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
