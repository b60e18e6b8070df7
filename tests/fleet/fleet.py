"""A simulated fleet, run inside a user and network namespace of its own
(FleetWorld.enter re-executes the program there): two ClickHouse servers
as the store's shards, the collector's rsyslogd with kovaship, and file
servers, each in network, UTS and mount namespaces of its own, joined to
the collector by a bridge, running its own rsyslogd from conf/rsyslog and
the fleet host program under kovaroot. Every process is started and
stopped by its pid; every wait is bounded."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

CONF = os.environ.get("KOVALOG_CONF_DIR", "")
RSYSLOGD = os.environ.get("RSYSLOGD", "/usr/sbin/rsyslogd")
CLICKHOUSE_SERVER = os.environ.get("CLICKHOUSE_SERVER", "/usr/sbin/clickhouse-server")
RSYSLOG_MODULES = "/usr/lib/x86_64-linux-gnu/rsyslog"
INSIDE = "KOVALOG_FLEET_INSIDE"

BRIDGE = "kvbr0"
COLLECTOR_ADDRESS = "10.77.0.1"
RELAY_PORT = 2514
SERVER_ROOT = "/run/kovafleet"  # in each file server's own /run


def missing_peers():
    """What the fleet needs that this machine lacks, or None."""
    for path in (RSYSLOGD, CLICKHOUSE_SERVER, shutil.which("unshare") or "/nonexistent/unshare",
                 shutil.which("nsenter") or "/nonexistent/nsenter",
                 shutil.which("ip") or "/nonexistent/ip",
                 os.path.join(RSYSLOG_MODULES, "imrelp.so"),
                 os.path.join(RSYSLOG_MODULES, "omrelp.so")):
        if not os.path.exists(path):
            return path + " is missing"
    probe = subprocess.run(["unshare", "-r", "-n", "-m", "-u", "true"], capture_output=True)
    if probe.returncode != 0:
        return "no user namespaces here: " + probe.stderr.decode(errors="replace")
    return None


def enter_namespaces(argv):
    """Runs argv again inside a new user (root mapped) and network
    namespace, and returns its exit status; in there, returns None."""
    if os.environ.get(INSIDE) == "1":
        return None
    environment = dict(os.environ, **{INSIDE: "1"})
    # In a PID namespace of its own as well: when the program ends, however
    # it ends, the kernel ends every process it left.
    return subprocess.run(["unshare", "--user", "--map-root-user", "--net", "--mount", "--pid",
                           "--fork", "--mount-proc", sys.executable, "-B"] + argv,
                          env=environment).returncode


def wait_until(test, what, timeout=60.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def run(arguments, **kwargs):
    result = subprocess.run(arguments, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (" ".join(arguments), result.returncode,
                                                  result.stderr))
    return result.stdout


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connects(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def replaced(text, pairs):
    for old, new in pairs:
        if old not in text:
            raise AssertionError("the shipped file has no %r to rewrite" % old)
        text = text.replace(old, new)
    return text


class Process:
    """A child started and stopped by its pid, its output in a file."""

    def __init__(self, arguments, log, environment=None):
        self.log = log
        with open(log, "ab") as out:
            self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=environment)
        self.pid = self.process.pid

    def running(self):
        return self.process.poll() is None

    def signal(self, number):
        if self.running():
            os.kill(self.pid, number)

    def stop(self, timeout=30.0):
        """SIGTERM, then SIGKILL after timeout seconds."""
        self.signal(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        self.signal(signal.SIGKILL)
        self.process.wait(30)

    def wait(self, timeout):
        return self.process.wait(timeout)

    def log_text(self):
        with open(self.log, errors="replace") as text:
            return text.read()[-4000:]


class ClickHouse:
    """One shard: a private clickhouse-server on 127.0.0.1."""

    def __init__(self, directory, index, tcp_ports):
        self.directory = directory
        self.http_port = free_port()
        self.tcp_port = tcp_ports[index]
        os.makedirs(os.path.join(directory, "config.d"))
        for sub in ("data", "tmp"):
            os.makedirs(os.path.join(directory, sub))
        with open(os.path.join(directory, "config.xml"), "w") as config:
            config.write(CLICKHOUSE_CONFIG.format(directory=directory, http=self.http_port,
                                                  tcp=self.tcp_port))
        with open(os.path.join(directory, "users.xml"), "w") as users:
            users.write(CLICKHOUSE_USERS)
        # The shipped cluster, its two shards pointed at ours.
        with open(os.path.join(CONF, "clickhouse", "kovalog-cluster.xml")) as shipped:
            cluster = shipped.read()
        for number, port in enumerate(tcp_ports, 1):
            cluster = replaced(cluster, [
                ("<host>store%d.example.net</host>\n                    <port>9000</port>" % number,
                 "<host>127.0.0.1</host>\n                    <port>%d</port>" % port)])
        with open(os.path.join(directory, "config.d", "kovalog-cluster.xml"), "w") as out:
            out.write(cluster)
        self.server = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.http_port

    def start(self):
        self.server = Process([CLICKHOUSE_SERVER,
                               "--config-file=" + os.path.join(self.directory, "config.xml")],
                              os.path.join(self.directory, "output.log"))
        return self

    def wait_ready(self):
        def answers():
            if not self.server.running():
                raise AssertionError("clickhouse-server exited: " + self.server.log_text())
            try:
                return self.query("SELECT 1") == "1\n"
            except (OSError, AssertionError):
                return False
        wait_until(answers, "ClickHouse on port %d" % self.http_port, timeout=90, interval=0.2)

    def stop(self):
        if self.server is not None:
            self.server.stop(60)

    def query(self, sql, data=None):
        # A POST: ClickHouse takes a GET as read-only.
        if data is None:
            request = urllib.request.Request(self.url, data=sql.encode())
        else:
            request = urllib.request.Request(
                self.url + "?" + urllib.parse.urlencode({"query": sql}), data=data)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.read().decode()
        except urllib.error.HTTPError as error:
            raise AssertionError("ClickHouse: %s: %s" % (sql[:200], error.read().decode()))

    def rows(self, sql):
        return [json.loads(line) for line in self.query(sql + " FORMAT JSONEachRow").splitlines()]

    def apply_schema(self):
        with open(os.path.join(CONF, "clickhouse", "schema.sql")) as schema:
            text = re.sub(r"--[^\n]*", "", schema.read())
        for statement in text.split(";"):
            if statement.strip():
                self.query(statement)


CLICKHOUSE_CONFIG = """<yandex>
  <logger><level>warning</level><log>{directory}/server.log</log>
    <errorlog>{directory}/error.log</errorlog><console>0</console></logger>
  <http_port>{http}</http_port>
  <tcp_port>{tcp}</tcp_port>
  <listen_host>127.0.0.1</listen_host>
  <path>{directory}/data/</path>
  <tmp_path>{directory}/tmp/</tmp_path>
  <users_config>{directory}/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>5368709</mark_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
</yandex>
"""

CLICKHOUSE_USERS = """<yandex>
  <profiles><default></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
"""


class Collector:
    """The collector's rsyslogd from kovalog-fleet-collector.conf (or, flat,
    today's kovalog-collector.conf with its TCP input and flat files), its
    paths and addresses rewritten, listening on the bridge."""

    def __init__(self, directory, store_urls=(), flat=False):
        self.directory = directory
        self.flat = flat
        self.work = os.path.join(directory, "work")
        os.makedirs(self.work)
        self.configuration = os.path.join(directory, "rsyslog.conf")
        self.pid_file = os.path.join(directory, "rsyslogd.pid")
        self.events_file = os.path.join(directory, "events.json")
        self.shipper_log = os.path.join(directory, "kovaship.log")
        if flat:
            with open(os.path.join(CONF, "rsyslog", "kovalog-collector.conf")) as shipped:
                text = replaced(shipped.read(), [
                    ('input(type="imtcp" port="514"', 'input(type="imtcp" port="%d"' % RELAY_PORT),
                    ("/var/log/kovalog/messages.log", os.path.join(directory, "messages.log")),
                    ("/var/log/kovalog/events.json", self.events_file)])
        else:
            with open(os.path.join(CONF, "rsyslog", "kovalog-fleet-collector.conf")) as shipped:
                text = replaced(shipped.read(), [
                    ("/usr/bin/kovaship --url http://127.0.0.1:8123/",
                     os.environ["KOVASHIP"] + "".join(" --url " + url for url in store_urls)),
                    ("/var/log/kovalog/kovaship.log", self.shipper_log),
                    ('port="2514"', 'port="%d"' % RELAY_PORT)])
        with open(self.configuration, "w") as out:
            out.write('global(workDirectory="%s")\n' % self.work + text)
        self.server = None
        self.restarts = 0

    def start(self):
        self.server = Process([RSYSLOGD, "-n", "-f", self.configuration, "-i", self.pid_file],
                              os.path.join(self.directory, "output.log"))

        def listening():
            if not self.server.running():
                raise AssertionError("the collector's rsyslogd exited: " + self.server.log_text())
            return connects(COLLECTOR_ADDRESS, RELAY_PORT)
        wait_until(listening, "the collector to listen")
        return self

    def kill_and_restart(self, number=signal.SIGTERM):
        self.server.signal(number)
        self.server.wait(60)
        self.restarts += 1
        self.start()

    def stop(self):
        if self.server is not None:
            self.server.stop(60)


class FileServer:
    """One file server: a namespace holder (network, UTS, mount), a veth on
    the bridge, its own /run, its rsyslogd and the host program."""

    def __init__(self, directory, index, flat=False):
        self.directory = directory
        self.index = index
        self.name = "fs%02d" % index
        self.flat = flat
        os.makedirs(directory)
        self.holder = Process(["unshare", "--net", "--uts", "--mount", "--propagation", "private",
                               "sleep", "3600"], os.path.join(directory, "holder.log"))
        mine = os.readlink("/proc/self/ns/net")
        wait_until(lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != mine
                   and os.readlink("/proc/%d/ns/mnt" % self.holder.pid)
                   != os.readlink("/proc/self/ns/mnt"),
                   "the namespaces of " + self.name)
        pid = str(self.holder.pid)
        outer = "kvfs%02d" % index
        run(["ip", "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", pid])
        run(["ip", "link", "set", outer, "master", BRIDGE, "up"])
        self.enter("-n", ["ip", "addr", "add", "10.77.1.%d/16" % index, "dev", "eth0"])
        self.enter("-n", ["ip", "link", "set", "eth0", "up"])
        self.enter("-n", ["ip", "link", "set", "lo", "up"])
        self.enter("-u", ["hostname", self.name])
        # Its own /run: the library's root and rsyslogd's files live there.
        self.enter("-m", ["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"])
        configuration = os.path.join(directory, "etc")
        os.makedirs(os.path.join(configuration, "usr/kova/etc"))
        os.makedirs(os.path.join(configuration, "var/packages/EventDepot/etc"))
        with open(os.path.join(configuration, "var/packages/EventDepot/etc/client.conf"), "w") as f:
            f.write("server_format=ietf\n")
        with open(os.path.join(configuration, "usr/kova/etc/xferloglevel.conf"), "w") as f:
            f.write("[SmbGate]\nread=1\nwrite=1\ndelete=1\nrename=1\nmkdir=1\npermission=1\n")
        self.enter("-m", ["sh", "-c", "mkdir -p %s/var/run %s/rsyslog && cp -R %s/. %s/" % (
            SERVER_ROOT, SERVER_ROOT, configuration, SERVER_ROOT)])
        self.configuration = os.path.join(directory, "rsyslog.conf")
        self.write_rsyslog_configuration()
        self.rsyslog = None
        self.host = None
        self.sent_file = os.path.join(directory, "sent.json")

    def enter(self, kinds, arguments, log=None):
        """Runs arguments in this server's namespaces of the given kinds
        ("-n", "-u", "-m" or "-num": each letter one kind); with log, started, not waited for."""
        command = ["nsenter", "-t", str(self.holder.pid)] + ["-" + kind for kind in kinds[1:]] + [
            "--"] + arguments
        if log:
            return Process(command, log)
        return run(command)

    def write_rsyslog_configuration(self):
        name = "kovalog-local.conf" if self.flat else "kovalog-fleet-server.conf"
        with open(os.path.join(CONF, "rsyslog", name)) as shipped:
            text = shipped.read()
        pairs = [('target="collector.example.net" port="%s"' % (514 if self.flat else 2514),
                  'target="%s" port="%d"' % (COLLECTOR_ADDRESS, RELAY_PORT)),
                 ('path="/var/run/syslog"', 'path="%s/var/run/syslog"' % SERVER_ROOT)]
        text = replaced(text, pairs)
        if self.flat:
            # As the flat file's README tells: a disk queue for restarts.
            text = replaced(text, [('queue.type="LinkedList"',
                                    'queue.type="LinkedList" queue.filename="kovalog-relay" '
                                    'queue.saveOnShutdown="on"')])
        with open(self.configuration, "w") as out:
            out.write('global(workDirectory="%s/rsyslog")\n' % SERVER_ROOT + text)

    def start_rsyslog(self):
        self.rsyslog = self.enter("-num", [RSYSLOGD, "-n", "-f", self.configuration, "-i",
                                           SERVER_ROOT + "/rsyslog/rsyslogd.pid"],
                                  log=os.path.join(self.directory, "rsyslog.log"))
        path = "/proc/%d/root%s/var/run/syslog" % (self.holder.pid, SERVER_ROOT)

        def listening():
            if not self.rsyslog.running():
                raise AssertionError(self.name + ": rsyslogd exited: " + self.rsyslog.log_text())
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    probe.connect(path)
                return True
            except OSError:
                return False
        wait_until(listening, self.name + "'s rsyslogd")

    def start_host(self, events, threads, seconds):
        self.host = self.enter("-num", [os.environ["KOVAROOT"], SERVER_ROOT,
                                        os.environ["FLEET_HOST"], SERVER_ROOT, str(events),
                                        str(threads), str(seconds), self.sent_file],
                               log=os.path.join(self.directory, "host.log"))

    def cut_relay(self):
        """Kills this server's TCP connections to the collector."""
        return self.enter("-n", ["ss", "-K", "dst", COLLECTOR_ADDRESS, "dport", "=",
                                 str(RELAY_PORT)])

    def sent(self):
        with open(self.sent_file) as lines:
            return [dict(json.loads(line), host=self.name) for line in lines]

    def stop(self):
        if self.host is not None and self.host.running():
            self.host.kill()
        if self.rsyslog is not None:
            self.rsyslog.stop(60)
        self.holder.kill()


class FleetWorld:
    """The whole fleet in directory: with flat, today's flat-file collector
    instead of the store."""

    def __init__(self, directory, servers, flat=False):
        self.directory = directory
        self.flat = flat
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        run(["ip", "addr", "add", COLLECTOR_ADDRESS + "/16", "dev", BRIDGE])
        run(["ip", "link", "set", BRIDGE, "up"])
        self.shards = []
        self.collector = None
        self.servers = []
        self.server_count = servers
        self.torn_lines = 0

    def start(self):
        if not self.flat:
            tcp_ports = [free_port(), free_port()]
            for i in range(2):
                self.shards.append(ClickHouse(os.path.join(self.directory, "shard%d" % (i + 1)),
                                              i, tcp_ports))
                self.shards[-1].start()
            for shard in self.shards:
                shard.wait_ready()
            for shard in self.shards:
                shard.apply_schema()
        self.collector = Collector(os.path.join(self.directory, "collector"),
                                   [shard.url for shard in self.shards], self.flat)
        self.collector.start()
        for index in range(1, self.server_count + 1):
            server = FileServer(os.path.join(self.directory, "fs%02d" % index), index, self.flat)
            self.servers.append(server)
            server.start_rsyslog()
        return self

    def stop(self):
        """All at once: each kind signalled together, then waited for."""
        for server in self.servers:
            if server.host is not None and server.host.running():
                server.host.kill()
            if server.rsyslog is not None:
                server.rsyslog.signal(signal.SIGTERM)
        for server in self.servers:
            server.stop()
        if self.collector is not None:
            self.collector.stop()
        for shard in self.shards:
            if shard.server is not None:
                shard.server.signal(signal.SIGTERM)
        for shard in self.shards:
            shard.stop()

    def sent(self):
        return [event for server in self.servers for event in server.sent()]

    def stored_count(self):
        if self.flat:
            if not os.path.exists(self.collector.events_file):
                return 0
            with open(self.collector.events_file) as lines:
                return sum(1 for _ in lines)
        return int(self.shards[0].query("SELECT count() FROM kovalog.events FINAL"))

    def wait_stored(self, expected, timeout):
        """Until expected rows are there or the count stopped moving for
        15 s; the count."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            count = self.stored_count()
            if count >= expected:
                return count
            if count != last:
                last, since = count, time.monotonic()
            elif time.monotonic() - since > 15:
                break
            time.sleep(0.5)
        return self.stored_count()

    def stored(self):
        """(host, service, user, event, path) of every stored row."""
        if self.flat:
            events = []
            self.torn_lines = 0
            with open(self.collector.events_file) as lines:
                for line in lines:
                    # A collector killed in the middle of a write leaves
                    # part of a line.
                    try:
                        e = json.loads(line)
                    except ValueError:
                        self.torn_lines += 1
                        continue
                    events.append({"host": e["hostname"], "service": e["app"],
                                   "user": e["luser"], "event": e["event"], "path": e["fname"]})
            return events
        return self.shards[0].rows(
            "SELECT host, service, user, event, path FROM kovalog.events FINAL")
