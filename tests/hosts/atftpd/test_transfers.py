"""The patched atftpd driven by tftp-hpa's client, curl's tftp:// and
atftp: every completed read and write is one record with the right values
and one syslog message, also with 50 clients at once."""
import json
import os
import subprocess

from atftpd_host import (ADDRESSES, SEGMENT, AtftpdTestCase, client_command, content, main, read,
                         record, run_client, stored, write)
from private_rsyslog import SD_ID
from tools_fixture import TIMEOUT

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


    def test_rfc5424_messages_carry_the_values_in_structured_data(self):
        with open(self.root.join("var/packages/EventDepot/etc/client.conf"), "w") as conf:
            conf.write("server_format=ietf\n")
        server = self.start_server()
        write(server.path("a.bin"), b"a" * 1000)
        write(self.local("b.bin"), b"b" * 10)
        run_client(client_command("atftp", "get", "::1", "a.bin", self.local("a.bin")))
        run_client(client_command("curl", "put", "127.0.0.1", "b.bin", self.local("b.bin")))
        self.records_after(server, 2)
        elements = []
        for message in self.root.syslog_messages(self.daemon):
            self.assertEqual((message["form"], message["error"]), ("rfc5424", None), message["raw"])
            element = json.loads(message["structured_data"])[SD_ID]
            elements.append(tuple(element[k] for k in ("kovatype", "ip", "luser", "event", "fname",
                                                       "isdir")))
        self.assertEqual(sorted(elements), sorted([
            ("TftpGate", "::1", "anonymous", "read", server.path("a.bin"), "File"),
            ("TftpGate", "127.0.0.1", "anonymous", "write", server.path("b.bin"), "File")]))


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


if __name__ == "__main__":
    main()
