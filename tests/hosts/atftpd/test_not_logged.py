"""The patched atftpd: refused, timed-out and broken-off transfers are not
logged, but for a write that changed the file; multicast is not offered."""
import os
import socket
import struct
import subprocess
import time

from atftpd_host import (ADDRESSES, ATFTPD, RETRY_TIMEOUT, SEGMENT, TFTP_PORT, AtftpdTestCase,
                         Namespace, client_command, main, read, record, run_client, stored, write)
from tools_fixture import TIMEOUT


class NotLogged(AtftpdTestCase):
    def test_refused_requests_are_not_logged(self):
        server = self.start_server()
        write(server.path("a.bin"), b"x" * 700)
        write(self.local("a.bin"), b"x" * 700)
        refused = [
            client_command("tftp", "get", "127.0.0.1", "missing.bin", self.local("m")),
            client_command("curl", "get", "::1", "sub/../a.bin", self.local("m")),
            client_command("atftp", "put", "127.0.0.1", "no/such/folder.bin", self.local("a.bin")),
            client_command("atftp", "get", "127.0.0.1", "a.bin", self.local("m"), (("timeout", 0),)),
        ]
        for command in refused:
            with self.subTest(command=command):
                result = run_client(command, check=False)
                # tftp-hpa's client exits 0 after an error packet.
                said = result.stdout + result.stderr
                self.assertTrue(result.returncode != 0 or b"Error code" in said, said)
        self.assertFalse(os.path.exists(server.path("no")))
        # Then one that completes: the only record.
        run_client(client_command("tftp", "get", "127.0.0.1", "a.bin", self.local("ok")))
        records = self.records_after(server, 1)
        self.assertEqual(stored(records), [record("127.0.0.1", "read", 700, server.path("a.bin"))])
        self.assert_messages_match(records)

    def test_a_client_the_wrappers_deny_is_not_logged(self):
        Namespace.deny("in.tftpd: ALL\n")
        self.addCleanup(Namespace.deny, "")
        server = self.start_server()
        write(server.path("a.bin"), b"a")
        # A denied client gets no answer at all: a client of our own waits a
        # little, not a real one's many retries.
        for address in ADDRESSES:
            client = RawClient(address, timeout=2)
            self.addCleanup(client.close)
            client.send(request(RRQ, "a.bin"))
            self.assertRaises(socket.timeout, client.receive)
        server.wait_idle()
        self.assertEqual(server.log_text().count("Connection refused from"), 2)
        self.assertEqual(self.records_after(server, 0), [])


def packet(opcode, *fields):
    return struct.pack("!H", opcode) + b"".join(fields)


def request(opcode, name):
    return packet(opcode, name.encode() + b"\0octet\0")


RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6


class RawClient:
    """A TFTP client that stops where a test wants it to."""

    def __init__(self, address="127.0.0.1", timeout=TIMEOUT):
        self.socket = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET,
                                    socket.SOCK_DGRAM)
        self.socket.settimeout(timeout)
        self.address = address
        self.peer = None

    def send(self, data):
        self.socket.sendto(data, self.peer or (self.address, TFTP_PORT))

    def receive(self):
        data, self.peer = self.socket.recvfrom(65536)
        return struct.unpack("!H", data[:2])[0], data[2:]

    def close(self):
        self.socket.close()


class BrokenOff(AtftpdTestCase):
    """Transfers a client leaves unfinished, one at a time."""

    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        write(self.server.path("big.bin"), b"b" * (10 * SEGMENT))
        write(self.server.path("old.bin"), b"o" * 2000)
        self.client = RawClient()
        self.addCleanup(self.client.close)

    def silent_until_the_server_gives_up(self):
        started = time.monotonic()
        self.server.wait_idle()
        # Five retries and a last wait: well within a generous bound.
        self.assertLess(time.monotonic() - started, 10 * (RETRY_TIMEOUT + 1) + TIMEOUT)

    def test_a_read_that_timed_out_is_not_logged(self):
        self.client.send(request(RRQ, "big.bin"))
        self.assertEqual(self.client.receive()[0], DATA)
        self.silent_until_the_server_gives_up()
        self.assertEqual(self.records_after(self.server, 0), [])

    def test_a_read_the_client_broke_off_is_not_logged(self):
        self.client.send(request(RRQ, "big.bin"))
        self.assertEqual(self.client.receive()[0], DATA)
        self.client.send(packet(ACK, struct.pack("!H", 1)))
        self.assertEqual(self.client.receive()[0], DATA)
        self.client.send(packet(ERROR, struct.pack("!H", 0), b"stop\0"))
        self.assertEqual(self.records_after(self.server, 0), [])

    def test_a_size_probe_is_not_logged(self):
        # Network boot firmware asks for tsize, and ends the read at the
        # server's answer: only the read that follows it is a transfer.
        self.client.send(packet(RRQ, b"big.bin\0octet\0tsize\0" b"0\0"))
        opcode, body = self.client.receive()
        self.assertEqual((opcode, body), (OACK, b"tsize\x00%d\x00" % (10 * SEGMENT)))
        self.client.send(packet(ERROR, struct.pack("!H", 8), b"tsize probe\0"))
        self.assertEqual(self.records_after(self.server, 0), [])

    def test_a_write_that_never_sent_data_is_not_logged(self):
        self.client.send(request(WRQ, "new.bin"))
        self.assertEqual(self.client.receive()[0], ACK)
        self.silent_until_the_server_gives_up()
        self.assertFalse(os.path.exists(self.server.path("new.bin")))
        self.assertEqual(self.records_after(self.server, 0), [])

    def write_one_block_of(self, name):
        self.client.send(request(WRQ, name))
        self.assertEqual(self.client.receive()[0], ACK)
        self.client.send(packet(DATA, struct.pack("!H", 1), b"n" * SEGMENT))
        self.assertEqual(self.client.receive(), (ACK, struct.pack("!H", 1)))

    def test_a_write_broken_off_after_a_block_is_logged_with_its_bytes(self):
        self.write_one_block_of("old.bin")
        self.client.send(packet(ERROR, struct.pack("!H", 0), b"stop\0"))
        records = self.records_after(self.server, 1)
        self.assertEqual(read(self.server.path("old.bin")), b"n" * SEGMENT)
        self.assertEqual(stored(records),
                         [record("127.0.0.1", "write", SEGMENT, self.server.path("old.bin"))])

    def test_a_write_that_timed_out_after_a_block_is_logged_with_its_bytes(self):
        self.write_one_block_of("new.bin")
        self.silent_until_the_server_gives_up()
        records = self.records_after(self.server, 1)
        self.assertEqual(read(self.server.path("new.bin")), b"n" * SEGMENT)
        self.assertEqual(stored(records),
                         [record("127.0.0.1", "write", SEGMENT, self.server.path("new.bin"))])


class Options(AtftpdTestCase):
    def test_mtftp_is_refused_its_transfers_cannot_be_logged(self):
        listing = self.root.join("mtftp.conf")
        write(listing, b"")
        result = subprocess.run(self.root.under_kovaroot(
            [ATFTPD, "--mtftp", listing, self.root.path]),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"--mtftp is not supported", result.stdout)

    def test_multicast_is_not_offered(self):
        server = self.start_server()
        write(server.path("a.bin"), b"m" * 100)
        client = RawClient()
        self.addCleanup(client.close)
        client.send(packet(RRQ, b"a.bin\0octet\0multicast\0\0tsize\0" b"0\0"))
        opcode, body = client.receive()
        self.assertEqual(opcode, OACK)
        self.assertNotIn(b"multicast", body)
        self.assertIn(b"tsize\x00100\x00", body)
        client.send(packet(ACK, struct.pack("!H", 0)))
        self.assertEqual(client.receive(), (DATA, struct.pack("!H", 1) + b"m" * 100))
        client.send(packet(ACK, struct.pack("!H", 1)))
        records = self.records_after(server, 1)
        self.assertEqual(stored(records), [record("127.0.0.1", "read", 100, server.path("a.bin"))])


if __name__ == "__main__":
    main()
