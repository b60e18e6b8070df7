"""The patched atftpd driven by tftp-hpa's client, curl's tftp:// and
atftp: every completed read and write is one record with the right values
and one syslog message; refused, timed-out and broken-off transfers are
none, but for a write that changed the file."""
import os
import socket
import struct
import subprocess
import time

from atftpd_host import (ADDRESSES, ATFTPD, RETRY_TIMEOUT, TFTP_PORT, AtftpdTestCase, Namespace,
                         client_command, main, record, run_client, stored)
from tools_fixture import TIMEOUT

SEGMENT = 512
# Sizes at the block boundaries (an empty file is one empty block; a file of
# whole blocks ends in one), between them, and a multi-megabyte one.
SIZES = (0, 1, SEGMENT - 1, SEGMENT, SEGMENT + 1, 4 * SEGMENT, 3 * 1024 * 1024 + 7)
BLKSIZE = 1428
# (client, address, options): tftp-hpa's client asks for no option; curl asks
# for tsize (and blksize when given) unless told not to; atftp for what it
# is given.
CLIENTS = (
    ("tftp", "127.0.0.1", ()),
    ("tftp", "::1", ()),
    ("curl", "127.0.0.1", ()),
    ("curl", "::1", (("blksize", BLKSIZE), ("tsize", 0))),
    ("atftp", "127.0.0.1", ()),
    ("atftp", "::1", (("blksize", BLKSIZE), ("tsize", 0))),
    ("atftp", "127.0.0.1", (("windowsize", 4), ("blksize", SEGMENT))),
)


def content(size, seed):
    pattern = bytes((seed * 31 + i) % 251 for i in range(251))
    return (pattern * (size // len(pattern) + 1))[:size]


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class EveryClient(AtftpdTestCase):
    def test_gets_and_puts_of_every_size_are_logged_once_each(self):
        server = self.start_server()
        expected = []
        for n, (client, address, options) in enumerate(CLIENTS):
            sizes = SIZES + ((BLKSIZE, 2 * BLKSIZE) if ("blksize", BLKSIZE) in options else ())
            for size in sizes:
                with self.subTest(client=client, address=address, options=options, size=size):
                    name = "%s-%d-%d" % (client, n, size)
                    data = content(size, n)
                    # curl 7.88 fails an empty file's read once it asked for
                    # options ("getpeername() failed"), before it acknowledges.
                    if not (client == "curl" and options and size == 0):
                        write(server.path(name + ".get"), data)
                        run_client(client_command(client, "get", address, name + ".get",
                                                  self.local(name + ".got"), options))
                        self.assertEqual(read(self.local(name + ".got")), data)
                        expected.append(record(ADDRESSES[address], "read", size,
                                               server.path(name + ".get")))
                    write(self.local(name + ".put"), data)
                    run_client(client_command(client, "put", address, name + ".put",
                                              self.local(name + ".put"), options))
                    server.wait_idle()
                    self.assertEqual(read(server.path(name + ".put")), data)
                    expected.append(record(ADDRESSES[address], "write", size,
                                           server.path(name + ".put")))
        records = self.records_after(server, len(expected))
        self.assertEqual(sorted(stored(records)), sorted(expected))
        self.assertTrue(all(r["error"] is None for r in records))
        self.assert_messages_match(records)

    def test_the_path_is_the_one_on_disk(self):
        server = self.start_server()
        os.makedirs(server.path("boot/cfg"))
        write(server.path("boot/cfg/a.txt"), b"abc")
        for remote in ("boot/cfg/a.txt", "/boot//cfg/./a.txt", server.path("boot/cfg/a.txt")):
            with self.subTest(remote=remote):
                run_client(client_command("curl", "get", "127.0.0.1", remote, self.local("a")))
        records = self.records_after(server, 3)
        self.assertEqual(stored(records),
                         [record("127.0.0.1", "read", 3, server.path("boot/cfg/a.txt"))] * 3)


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
        for address in ADDRESSES:
            result = run_client(client_command("atftp", "get", address, "a.bin", self.local("a"),
                                               (("timeout", 1),)), check=False)
            self.assertNotEqual(result.returncode, 0)
        self.assertIn("Connection refused from", server.log_text())
        self.assertEqual(self.records_after(server, 0), [])


def packet(opcode, *fields):
    return struct.pack("!H", opcode) + b"".join(fields)


def request(opcode, name):
    return packet(opcode, name.encode() + b"\0octet\0")


RRQ, WRQ, DATA, ACK, ERROR = 1, 2, 3, 4, 5


class RawClient:
    """A TFTP client that stops where a test wants it to."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.settimeout(TIMEOUT)
        self.peer = None

    def send(self, data):
        self.socket.sendto(data, self.peer or ("127.0.0.1", TFTP_PORT))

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


class Concurrent(AtftpdTestCase):
    CLIENTS = 50

    def test_fifty_clients_at_once_are_each_logged_exactly_once(self):
        server = self.start_server(["--maxthread", str(2 * self.CLIENTS)])
        clients = ("tftp", "curl", "atftp")
        processes, expected, wanted = [], [], {}
        for i in range(self.CLIENTS):
            client, address = clients[i % 3], ("127.0.0.1", "::1")[i % 2]
            data = content(20000 + 517 * i, i)
            name = "c%02d.bin" % i
            options = (("blksize", 1024),) if client == "atftp" and i % 4 == 0 else ()
            if i % 2:
                write(server.path(name), data)
                command = client_command(client, "get", address, name, self.local(name), options)
                expected.append(record(address, "read", len(data), server.path(name)))
                wanted[self.local(name)] = data
            else:
                write(self.local(name), data)
                command = client_command(client, "put", address, name, self.local(name), options)
                expected.append(record(address, "write", len(data), server.path(name)))
                wanted[server.path(name)] = data
            processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for process in processes:
            _, errors = process.communicate(timeout=TIMEOUT)
            self.assertEqual(process.returncode, 0, errors)
        records = self.records_after(server, self.CLIENTS)
        for path, data in wanted.items():
            self.assertEqual(read(path), data, path)
        self.assertEqual(sorted(stored(records)), sorted(expected))
        self.assert_messages_match(records)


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
        self.assertEqual(opcode, 6)  # OACK
        self.assertNotIn(b"multicast", body)
        self.assertIn(b"tsize\x00100\x00", body)
        client.send(packet(ACK, struct.pack("!H", 0)))
        self.assertEqual(client.receive(), (DATA, struct.pack("!H", 1) + b"m" * 100))
        client.send(packet(ACK, struct.pack("!H", 1)))
        records = self.records_after(server, 1)
        self.assertEqual(stored(records), [record("127.0.0.1", "read", 100, server.path("a.bin"))])


if __name__ == "__main__":
    main()
