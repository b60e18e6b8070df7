"""A fleet of file servers logging into the two-shard store across a
collector killed and restarted, a shard stopped for 10 s and a relay
connection cut: every event that the library forwarded with result 0 is
stored exactly once, none that was not sent, and kovalog finds them by
user and path on both shards. The same fleet with today's flat-file
collector is the reference.

FLEET_SERVERS (default 20; 5 in the instrumented builds), FLEET_EVENTS per
server (2000), FLEET_SECONDS over which each server spreads them (24),
FLEET_COLLECTOR_SIGNAL the signal that ends the collector (TERM; KILL: see
conf/clickhouse/README.md on what that can lose)."""
import collections
import fnmatch
import json
import signal
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

SERVERS = int(os.environ.get("FLEET_SERVERS", "5" if os.environ.get("KOVALOG_SANITIZE") else "20"))
EVENTS = int(os.environ.get("FLEET_EVENTS", "2000"))
SECONDS = float(os.environ.get("FLEET_SECONDS", "24"))
THREADS = 4
COLLECTOR_SIGNAL = getattr(signal, "SIG" + os.environ.get("FLEET_COLLECTOR_SIGNAL", "TERM"))
KEY = ("host", "service", "user", "event", "path")


def keyed(events):
    return collections.Counter(tuple(event[k] for k in KEY) for event in events)


def counted(events, *fields):
    return collections.Counter(tuple(event[f] for f in fields) for event in events)


class FleetCase(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="kvfleet.", dir="/tmp")
        self.world = None

    def tearDown(self):
        if self.world is not None:
            self.world.stop()
            subprocess.run(["ip", "link", "del", fleet.BRIDGE], capture_output=True)
        # Nothing is mounted below it in this mount namespace: each server's
        # tmpfs is in its own, gone with its holder.
        shutil.rmtree(self.directory)

    def run_fleet(self, flat, faults):
        self.world = fleet.FleetWorld(self.directory, SERVERS, flat=flat)
        self.world.start()
        for server in self.world.servers:
            server.start_host(EVENTS, THREADS, SECONDS)
        started = time.monotonic()
        for at, fault in faults:
            time.sleep(max(0.0, started + at - time.monotonic()))
            fault()
        for server in self.world.servers:
            status = server.host.wait(SECONDS + 300)
            self.assertEqual(status, 0, server.name + ": " + server.host.log_text())
        sent = self.world.sent()
        stored_count = self.world.wait_stored(len(sent), 300)
        return sent, stored_count, self.world.stored()


class StoreAcrossFaults(FleetCase):

    def test_every_forwarded_event_stored_once(self):
        def kill_collector():
            self.world.collector.kill_and_restart(COLLECTOR_SIGNAL)

        def stop_shard():
            self.world.shards[1].stop()

        def start_shard():
            self.world.shards[1].start()
            self.world.shards[1].wait_ready()

        def cut_relay():
            self.world.servers[0].cut_relay()

        world_faults = [(3, kill_collector), (7, stop_shard), (11, cut_relay),
                        (17, start_shard)]
        sent, stored_count, stored = self.run_fleet(False, world_faults)

        expected = keyed(sent)
        found = keyed(stored)
        self.assertEqual(len(sent), sum(expected.values()))
        # Each event is unique (its path holds server, thread and turn).
        self.assertEqual(max(expected.values()), 1)
        missing = expected - found
        extra = found - expected
        self.assertFalse(missing, "not stored: %d, e.g. %s" % (len(missing), list(missing)[:3]))
        self.assertFalse(extra, "stored but not sent, or twice: %d, e.g. %s"
                         % (len(extra), list(extra)[:3]))
        for fields in (("host",), ("host", "service"), ("host", "service", "user")):
            self.assertEqual(counted(stored, *fields), counted(sent, *fields), fields)
        # Every server's rows are on the shard its name hashes to, and both
        # shards hold some.
        shard = self.world.shards
        per_shard = [int(s.query("SELECT count() FROM kovalog.events_local FINAL"))
                     for s in shard]
        self.assertEqual(sum(per_shard), len(sent))
        if SERVERS >= 3:
            self.assertTrue(all(per_shard), per_shard)
        # The outage reached kovaship: batches were refused, and sent again.
        with open(self.world.collector.shipper_log) as log:
            refused = log.read().count("rows not stored")
        self.assertGreater(refused, 0)
        self.check_kovalog_queries(sent)
        print("fleet: %d servers, %d events sent, %d stored (%s per shard), %d rows before "
              "the merge; collector restarts %d; %d inserts refused and sent again" % (
                  SERVERS, len(sent), stored_count, per_shard,
                  int(shard[0].query("SELECT count() FROM kovalog.events")),
                  self.world.collector.restarts, refused))


    def kovalog(self, *arguments):
        result = subprocess.run([os.environ["KOVALOG"], arguments[0], "--clickhouse",
                                 self.world.shards[0].url, "--clickhouse",
                                 self.world.shards[1].url] + list(arguments[1:]),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def check_kovalog_queries(self, sent):
        shard_of = {}
        for number, shard in enumerate(self.world.shards):
            for row in shard.rows("SELECT DISTINCT host FROM kovalog.events_local"):
                shard_of[row["host"]] = number
        # By user and path: thread 1's events of user3 on every server.
        rows = json.loads(self.kovalog("query", "--user", "user3", "--path", "/share/*/t1/*",
                                       "--format", "json"))
        wanted = [e for e in sent if e["user"] == "user3"
                  and fnmatch.fnmatchcase(e["path"], "/share/*/t1/*")]
        self.assertTrue(wanted)
        self.assertEqual(keyed(rows), keyed(wanted))
        if SERVERS >= 3:
            self.assertEqual({shard_of[row["host"]] for row in rows}, {0, 1})
        # By host, event and time; the table for people.
        host = self.world.servers[-1].name
        rows = json.loads(self.kovalog("query", "--host", host, "--event", "delete", "--since",
                                       "-1 hours", "--format", "json"))
        self.assertEqual(keyed(rows), keyed(e for e in sent
                                            if e["host"] == host and e["event"] == "delete"))
        self.assertEqual(json.loads(self.kovalog("query", "--until", "-1 hours", "--format",
                                                 "json")), [])
        table = self.kovalog("query", "--host", host, "--service", "ftp", "--user", "user0")
        self.assertIn(host, table)
        # tail: the newest rows first, one JSON object a line.
        tail = subprocess.Popen([os.environ["KOVALOG"], "tail", "--clickhouse",
                                 self.world.shards[0].url, "-n", "3", "--format", "json"],
                                stdout=subprocess.PIPE, text=True)
        try:
            newest = [json.loads(tail.stdout.readline()) for _ in range(3)]
        finally:
            tail.send_signal(signal.SIGINT)
            tail.wait(30)
            tail.stdout.close()
        everything = json.loads(self.kovalog("query", "--format", "json"))
        self.assertEqual(len(everything), len(sent))
        self.assertEqual(newest, everything[-3:])


class FlatFileReference(FleetCase):
    """Today's chain (TCP relay with a disk-assisted queue, the collector
    appending to events.json) under the same collector kill and cut
    connection: what it keeps is reported beside the store's, and it must
    hold nothing that was not sent."""

    def test_reference(self):
        def kill_collector():
            self.world.collector.kill_and_restart(COLLECTOR_SIGNAL)

        def cut_relay():
            self.world.servers[0].cut_relay()

        sent, stored_count, stored = self.run_fleet(True, [(3, kill_collector), (11, cut_relay)])
        expected, found = keyed(sent), keyed(stored)
        self.assertFalse(set(found) - set(expected), "stored but never sent")
        lost = sum((expected - found).values())
        doubled = sum((found - expected).values())
        print("flat-file reference: %d servers, %d events sent, %d lines kept: %d lost, %d twice, "
              "%d lines torn" % (SERVERS, len(sent), stored_count, lost, doubled,
                                 self.world.torn_lines))


if __name__ == "__main__":
    if os.environ.get(fleet.INSIDE) != "1":
        reason = fleet.missing_peers()
        if reason:
            print("SKIP: " + reason)
            sys.exit(77)
        sys.exit(fleet.enter_namespaces([os.path.abspath(__file__)] + sys.argv[1:]))
    unittest.main(verbosity=2)
