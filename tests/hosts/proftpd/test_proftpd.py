"""mod_kovalog inside Debian's proftpd, driven by Python's ftplib: what the
sessions did is what kovalogd stored, once each, with the right values."""
import ftplib
import io
import os
import re
import socket
import struct
import subprocess
import threading
import unittest

from host_root import HostTestCase
from host_server import RefusedPort, user_namespaces_work
from proftpd_server import PROFTPD, ProftpdServer
from tools_fixture import TIMEOUT, count, wait_until

ADDRESS = "127.0.0.1"


def unix_socket_inodes(pid):
    """The socket inodes among a process's descriptors."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:["):-1]))
    return inodes


def unix_peers(inodes):
    """{inode: peer path} for the connected Unix sockets among inodes whose
    peer is bound to a path, as ss(8) reports them."""
    out = subprocess.run(["ss", "-x", "-a", "-n"], capture_output=True, text=True,
                         check=True, timeout=TIMEOUT).stdout
    bound = {}
    pairs = []
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 8:
            continue
        local, local_inode, peer_inode = fields[4], int(fields[5]), fields[7]
        if local != "*":
            bound[local_inode] = local
        pairs.append((local_inode, int(peer_inode) if peer_inode.isdigit() else None))
    return {inode: bound[peer] for inode, peer in pairs if inode in inodes and peer in bound}


def upload(client, command, data):
    client.storbinary(command, io.BytesIO(data))


def download(client, name):
    received = bytearray()
    client.retrbinary("RETR " + name, received.extend)
    return bytes(received)


def fails(action, *arguments):
    try:
        action(*arguments)
    except (ftplib.error_perm, ftplib.error_temp):  # a 5xx or a 4xx reply
        return
    raise AssertionError("%s %s succeeded" % (action.__name__, arguments))


def every_command(client, home):
    """One of each logged command, and failing ones in between. Returns the
    records it should give: (event, size, path in the session, isDir)."""
    upload(client, "STOR report.txt", b"r" * 1000)
    upload(client, "APPE report.txt", b"a" * 24)
    assert download(client, "report.txt") == b"r" * 1000 + b"a" * 24
    resumed = bytearray()
    client.retrbinary("RETR report.txt", resumed.extend, rest=1000)
    assert resumed == b"a" * 24
    fails(download, client, "missing.txt")
    upload(client, "STOR two words.txt", b"w" * 5)
    upload(client, "STOU", b"u" * 7)
    [unique] = [n for n in os.listdir(home) if n not in ("report.txt", "two words.txt")]
    client.mkd("docs")
    fails(client.mkd, "docs")
    client.voidcmd("XMKD scratch")
    client.rename("docs", "archive")
    client.rename("report.txt", "archive/final.txt")
    client.cwd("archive")
    client.delete("final.txt")
    fails(client.delete, "final.txt")
    client.cwd("/")
    client.rmd("archive")
    client.voidcmd("XRMD scratch")
    return [
        ("upload", 1000, "/report.txt", 0),
        ("append", 24, "/report.txt", 0),
        ("download", 1024, "/report.txt", 0),
        ("download", 24, "/report.txt", 0),
        ("upload", 5, "/two words.txt", 0),
        ("upload", 7, "/" + unique, 0),
        ("mkdir", 0, "/docs", 1),
        ("mkdir", 0, "/scratch", 1),
        ("rename", 0, "/archive", 1),
        ("rename", 1024, "/archive/final.txt", 0),
        ("delete", 1024, "/archive/final.txt", 0),
        ("rmdir", 0, "/archive", 1),
        ("rmdir", 0, "/scratch", 1),
    ]


def stored(rows):
    return [(r["protocol"], r["ip"], r["user"], r["event"], int(r["size"]), r["path"], r["is_dir"])
            for r in rows]


def expected(user, operations, prefix=""):
    return [("FtpGate", ADDRESS, user, event, size, prefix + path, is_dir)
            for event, size, path, is_dir in operations]


class ProftpdTestCase(HostTestCase):
    ROOT_PREFIX = "kvftp"

    def setUp(self):
        if not user_namespaces_work():
            raise unittest.SkipTest("user namespaces are not available (unshare -r -m)")
        super().setUp()

    def start_daemon(self, **options):
        return self.root.start_kovalogd(**options)

    def records(self, daemon, expected):
        return self.root.records(daemon, at_least=expected)

    def start_server(self, users=("alice",), extra="", binds=(), **options):
        server = ProftpdServer(self.root, users, extra, binds, **options)
        self.addCleanup(server.kill)
        return server

    def session_process(self, server):
        wait_until(lambda: len(server.children()) == 1, "one session process")
        return server.children()[0]

    def end(self, server, client):
        client.quit()
        server.wait_for_no_sessions()


class EveryCommand(ProftpdTestCase):
    def logged_session(self, extra, on_disk):
        daemon = self.start_daemon()
        server = self.start_server(extra=extra)
        client = server.session("alice")
        operations = every_command(client, server.homes["alice"])
        self.end(server, client)

        records = self.records(daemon, len(operations))
        prefix = server.homes["alice"] if on_disk else ""
        self.assertEqual(stored(records), expected("alice", operations, prefix))
        self.assertTrue(all(r["error"] is None for r in records))

        # One syslog message per record, in the same order.
        messages = self.root.syslog_messages(daemon)
        self.assertEqual(len(messages), len(operations))
        for message, (event, _, path, _) in zip(messages, operations):
            self.assertEqual(message["app_name"], "FtpGate")
            self.assertIn("Event: %s, Path: %s%s," % (event, prefix, path), message["message"])
            self.assertIn("User: alice, IP: " + ADDRESS, message["message"])

    def test_paths_on_disk_by_default(self):
        self.logged_session("", on_disk=True)

    def test_paths_on_disk(self):
        self.logged_session("KOVALogPathForm disk", on_disk=True)

    def test_paths_as_the_user_sees_them(self):
        self.logged_session("KOVALogPathForm user", on_disk=False)


class Directives(ProftpdTestCase):
    def test_only_the_chosen_commands_are_logged(self):
        daemon = self.start_daemon()
        server = self.start_server(extra="KOVALogCommands RETR dele\nKOVALogPathForm user")
        client = server.session("alice")
        operations = every_command(client, server.homes["alice"])
        self.end(server, client)
        chosen = [op for op in operations if op[0] in ("download", "delete")]
        self.assertEqual(stored(self.records(daemon, len(chosen))), expected("alice", chosen))

    def test_engine_off_logs_nothing_and_opens_nothing(self):
        daemon = self.start_daemon()
        server = self.start_server(extra="KOVALogEngine off")
        client = server.session("alice")
        self.assertEqual(unix_peers(unix_socket_inodes(self.session_process(server))), {})
        every_command(client, server.homes["alice"])
        self.end(server, client)
        self.assertEqual(self.records(daemon, 0), [])

    def test_an_unknown_command_is_a_configuration_error(self):
        configuration = self.root.join("bad.conf")
        with open(configuration, "w") as conf:
            conf.write("ModulePath %s\nLoadModule mod_kovalog.c\nKOVALogCommands RETR LIST\n"
                       % os.path.dirname(os.environ["MOD_KOVALOG"]))
        result = subprocess.run([PROFTPD, "--configtest", "--config", configuration],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not a command this module logs: LIST", result.stdout + result.stderr)


VIRTUAL_HOST = """
<VirtualHost 127.0.0.1>
  ServerAlias other.example
  Port {port}
  AuthOrder mod_auth_file.c
  AuthUserFile {dir}/passwd
  RequireValidShell off
  RootLogin on
  DefaultRoot ~
  KOVALogPathForm user
  KOVALogCommands STOR
</VirtualHost>
"""


class VirtualHost(ProftpdTestCase):
    def test_a_host_command_brings_the_other_servers_settings(self):
        daemon = self.start_daemon()
        server = self.start_server(extra=VIRTUAL_HOST)
        client = ftplib.FTP(timeout=60)
        client.connect(ADDRESS, server.port)
        client.voidcmd("HOST other.example")  # core.session-reinit
        client.login("alice", "secret")
        upload(client, "STOR v", b"v" * 6)
        self.assertEqual(len(download(client, "v")), 6)
        self.end(server, client)
        self.assertEqual(stored(self.records(daemon, 1)),
                         expected("alice", [("upload", 6, "/v", 0)]))


class ModuleOrder(ProftpdTestCase):
    def test_bytes_moved_after_mod_xfer_cleared_its_transfer(self):
        daemon = self.start_daemon()
        # Loaded later, so its log handler runs before mod_kovalog's.
        server = self.start_server(extra="LoadModule mod_kovalog_test_reset.c\n"
                                         "KOVALogPathForm user")
        client = server.session("alice")
        upload(client, "STOR f", b"x" * 3000)
        upload(client, "APPE f", b"y" * 500)
        self.assertEqual(len(download(client, "f")), 3500)
        self.end(server, client)
        self.assertEqual(stored(self.records(daemon, 3)), expected("alice", [
            ("upload", 3000, "/f", 0), ("append", 500, "/f", 0), ("download", 3500, "/f", 0)]))


SESSIONS = 20
FILES_PER_SESSION = 12  # four operations each, with a MKD and a RMD: 50


class ParallelSessions(ProftpdTestCase):
    def test_every_operation_of_20_parallel_sessions_is_logged_once(self):
        daemon = self.start_daemon()
        users = ["user%d" % u for u in range(5)]
        server = self.start_server(users=users, extra="KOVALogPathForm user")
        wanted, failures = [], []
        lock = threading.Lock()

        def session(number):
            user = users[number % len(users)]
            folder = "/s%d" % number
            operations = [("mkdir", 0, folder, 1)]
            try:
                client = server.session(user)
                client.mkd(folder)
                for f in range(FILES_PER_SESSION):
                    size = number * 100 + f
                    name, renamed = "%s/f%d" % (folder, f), "%s/g%d" % (folder, f)
                    upload(client, "STOR " + name, b"z" * size)
                    if len(download(client, name)) != size:
                        raise AssertionError("short download of " + name)
                    client.rename(name, renamed)
                    client.delete(renamed)
                    operations += [("upload", size, name, 0), ("download", size, name, 0),
                                   ("rename", size, renamed, 0), ("delete", size, renamed, 0)]
                client.rmd(folder)
                operations.append(("rmdir", 0, folder, 1))
                client.quit()
            except Exception as error:  # reported by the main thread
                with lock:
                    failures.append("session %d: %r" % (number, error))
            with lock:
                wanted.extend(expected(user, operations))

        threads = [threading.Thread(target=session, args=(n,)) for n in range(SESSIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(wanted), SESSIONS * 50)
        server.wait_for_no_sessions()
        self.assertEqual(sorted(stored(self.records(daemon, len(wanted)))), sorted(wanted))
        self.assertEqual(count(daemon.db, "syslog_messages"), len(wanted))


class BeforeTheChroot(ProftpdTestCase):
    def test_the_connections_are_open_in_the_chrooted_session(self):
        daemon = self.start_daemon()
        server = self.start_server()
        client = server.session("alice")
        session = self.session_process(server)
        home = server.homes["alice"]
        self.assertEqual(os.readlink("/proc/%d/root" % session), home)
        # Inside the chroot the sockets' paths lead nowhere: the session has
        # its connections from before.
        self.assertFalse(os.path.exists(home + daemon.socket))
        sockets = unix_socket_inodes(session)
        self.assertEqual(sorted(unix_peers(sockets).values()),
                         sorted([daemon.socket, daemon.syslog_socket]))

        upload(client, "STOR kept.txt", b"k" * 10)
        self.assertEqual(unix_socket_inodes(session), sockets)
        self.end(server, client)
        self.assertEqual(stored(self.records(daemon, 1)),
                         expected("alice", [("upload", 10, "/kept.txt", 0)], home))

    def test_opened_at_the_chroot_when_the_daemon_was_down_at_session_start(self):
        server = self.start_server()
        client = ftplib.FTP(timeout=60)
        client.connect(ADDRESS, server.port)  # the session starts: nothing to connect to
        wait_until(lambda: len(server.children()) == 1, "the session process")
        daemon = self.start_daemon()
        client.login("alice", "secret")  # core.chroot
        upload(client, "STOR late.txt", b"l" * 3)
        self.end(server, client)
        self.assertEqual(stored(self.records(daemon, 1)),
                         expected("alice", [("upload", 3, "/late.txt", 0)],
                                  server.homes["alice"]))


class DaemonRestart(ProftpdTestCase):
    """A restarted kovalogd has a new socket at the same path: a chrooted
    session reaches it only through the socket's folder bind-mounted into
    the user's root."""

    def restart_in_a_session(self, binds, extra=""):
        first = self.start_daemon()
        server = self.start_server(extra="KOVALogPathForm user\n" + extra, binds=binds)
        client = server.session("alice")
        if binds:
            fails(client.nlst, binds[0][0])
        upload(client, "STOR before", b"1")
        self.assertEqual(len(self.records(first, 1)), 1)  # stops the first daemon

        second = self.start_daemon(db=self.root.join("second.db"))
        upload(client, "STOR after1", b"22")
        upload(client, "STOR after2", b"333")
        self.end(server, client)
        # A new session connects again before its chroot.
        client = server.session("alice")
        upload(client, "STOR new", b"4444")
        self.end(server, client)
        return second

    def test_without_the_bind_mount_the_session_loses_its_later_events(self):
        second = self.restart_in_a_session(binds=())
        self.assertEqual(stored(self.records(second, 1)),
                         expected("alice", [("upload", 4, "/new", 0)]))
        # The entry failed for the last one (the first lost record, the library
        # reports itself, as the entry does not fail then): said once in the
        # server's log, at its default level.
        said = [line for line in server_log(self.root).splitlines()
                if "not in the transfer log" in line]
        self.assertEqual([re.sub(r".*mod_kovalog/[0-9.]+: ", "", line) for line in said],
                         ["KOVALogFTPXferLog returned -1: the upload of /after2 is not in the "
                          "transfer log"])

    def test_with_the_socket_folder_bind_mounted_every_event_is_logged(self):
        run = self.root.join("var/run")
        inside = self.root.join("home/alice") + run
        os.makedirs(inside)
        # Read-only, and out of the FTP commands' reach: connecting to a
        # socket needs no writable mount.
        second = self.restart_in_a_session(
            binds=[(run, inside)],
            extra="<Directory ~%s>\n<Limit ALL>\nDenyAll\n</Limit>\n</Directory>" % run)
        self.assertEqual(stored(self.records(second, 3)), expected("alice", [
            ("upload", 2, "/after1", 0), ("upload", 3, "/after2", 0), ("upload", 4, "/new", 0)]))
        # The first forwarding after the restart meets the old syslog
        # connection, broken: that message is lost, the next call reconnects.
        self.assertEqual([m["message"].split(",")[1] for m in self.root.syslog_messages(second)],
                         [" Path: /after2", " Path: /new"])


def server_log(root):
    """What proftpd logged: its SystemLog, and what it wrote to its output
    (where a server started with --nodaemon logs)."""
    text = ""
    for name in ("proftpd.log", "output.log"):
        with open(root.join("proftpd", name), errors="replace") as log:
            text += log.read()
    return text


def cut(connection, closing=None):
    """Closes a socket with a reset, as a client that dies does; closing:
    what closes it (the socket's close by default)."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    (closing or connection.close)()


class CutUploads(ProftpdTestCase):
    """An upload whose session or data connection dies mid-transfer: what
    landed in the file is logged once, with the bytes on disk."""

    def cut_upload(self, name, what_is_cut, extra=""):
        daemon = self.start_daemon()
        server = self.start_server(extra="KOVALogPathForm user\n" + extra)
        home = server.homes["alice"]
        with open(os.path.join(home, name), "wb") as old:
            old.write(b"o" * 100)
        client = server.session("alice")
        client.voidcmd("TYPE I")
        data = client.transfercmd("STOR " + name)
        block = b"d" * 65536
        for _ in range(32):
            data.sendall(block)
        # Until proftpd has written some of it (to a hidden name, maybe).
        wait_until(lambda: any(os.path.getsize(os.path.join(home, n)) > 100 or
                               n != name for n in os.listdir(home)), "bytes on disk")
        if what_is_cut == "control":
            # ftplib's close also closes the socket's file, without which the
            # socket stays open.
            cut(client.sock, client.close)
            # More data makes the session look at its control connection.
            try:
                for _ in range(64):
                    data.sendall(block)
            except OSError:
                pass
            data.close()
        else:
            cut(data)
            fails(client.voidresp)
            client.quit()
        server.wait_for_no_sessions()
        return daemon, server, home

    def assertLoggedAsOnDisk(self, what_is_cut):
        daemon, server, home = self.cut_upload("cut.bin", what_is_cut)
        size = os.path.getsize(os.path.join(home, "cut.bin"))
        self.assertGreater(size, 100)
        self.assertEqual(stored(self.records(daemon, 1)),
                         expected("alice", [("upload", size, "/cut.bin", 0)]))

    def test_the_control_connection_cut_mid_upload(self):
        self.assertLoggedAsOnDisk("control")

    def test_the_data_connection_cut_mid_upload(self):
        self.assertLoggedAsOnDisk("data")

    def test_a_store_whose_data_connection_failed_after_the_open(self):
        daemon = self.start_daemon()
        server = self.start_server(extra="KOVALogPathForm user")
        home = server.homes["alice"]
        for name, size in (("full.bin", 100), ("empty.bin", 0)):
            with open(os.path.join(home, name), "wb") as old:
                old.write(b"o" * size)
        client = server.session("alice")
        # (the file, whether the open changed it: emptied, made, or neither)
        cases = [("full.bin", True), ("new.bin", True), ("empty.bin", False)]
        # Nobody can listen there: proftpd opened the file, then cannot
        # connect.
        with RefusedPort() as refused:
            for name, _ in cases:
                client.sendport("127.0.0.1", refused.port)
                fails(client.sendcmd, "STOR " + name)
        self.end(server, client)
        for name, _ in cases:
            self.assertEqual(os.path.getsize(os.path.join(home, name)), 0, name)
        self.assertEqual(stored(self.records(daemon, 2)), expected(
            "alice", [("upload", 0, "/" + name, 0) for name, changed in cases if changed]))

    def test_a_unique_store_given_a_name_is_logged_under_the_name_it_made(self):
        daemon = self.start_daemon()
        server = self.start_server(extra="KOVALogPathForm user")
        home = server.homes["alice"]
        # An empty file under the name the client gives, which the server
        # ignores: a new file is made either way.
        open(os.path.join(home, "given.bin"), "wb").close()
        client = server.session("alice")
        upload(client, "STOU given.bin", b"u" * 3)
        [stored_whole] = set(os.listdir(home)) - {"given.bin"}
        with RefusedPort() as refused:
            client.sendport("127.0.0.1", refused.port)
            fails(client.sendcmd, "STOU given.bin")
        self.end(server, client)
        [made_empty] = set(os.listdir(home)) - {"given.bin", stored_whole}
        self.assertEqual(os.path.getsize(os.path.join(home, "given.bin")), 0)
        self.assertEqual(os.path.getsize(os.path.join(home, made_empty)), 0)
        self.assertEqual(stored(self.records(daemon, 2)), expected(
            "alice", [("upload", 3, "/" + stored_whole, 0), ("upload", 0, "/" + made_empty, 0)]))

    def test_a_hidden_store_cut_off_never_reached_the_file(self):
        daemon, server, home = self.cut_upload("kept.bin", "control", extra="HiddenStores on")
        with open(os.path.join(home, "kept.bin"), "rb") as old:
            self.assertEqual(old.read(), b"o" * 100)
        self.assertEqual(stored(self.records(daemon, 0)), [])


class Installed(ProftpdTestCase):
    def test_the_installed_module_finds_the_installed_libraries(self):
        prefix = self.root.install(("runtime", "platform-standins", "hosts"))
        [module] = [os.path.join(folder, name) for folder, _, names in os.walk(prefix)
                    for name in names if name == "mod_kovalog.so"]
        daemon = self.start_daemon()
        server = self.start_server(module=module)
        self.assertEqual(os.readlink("/proc/%d/exe" % server.pid), PROFTPD)
        with open("/proc/%d/maps" % server.pid) as maps:
            loaded = {line.split()[-1] for line in maps
                      if re.search(r"/(libkovalog|libkovacore|libkovasdk|mod_kovalog)\.so", line)}
        self.assertEqual(len(loaded), 4, loaded)
        self.assertTrue(all(path.startswith(prefix + "/") for path in loaded), loaded)
        client = server.session("alice")
        upload(client, "STOR i", b"i" * 9)
        self.end(server, client)
        self.assertEqual(stored(self.records(daemon, 1)),
                         expected("alice", [("upload", 9, "/i", 0)], server.homes["alice"]))


if __name__ == "__main__":
    unittest.main()
