"""The fleet's throughput, end to end: from the first library call to the
last event stored, for 5 and for 20 file servers, into the two-shard store
(RELP, the collector's disk queue, kovaship, ClickHouse) and, on the same
run, through today's flat-file collector (TCP, events.json); with the
collector's CPU time per event (rsyslogd, and kovaship for the store).

Run from a build tree's environment, as the fleet test is (see
tests/fleet/CMakeLists.txt for the variables), e.g.:
  FLEET_HOST=build/release/tests/fleet/fleet_host \\
  KOVASHIP=build/release/tools/kovaship/kovaship \\
  KOVALOG=build/release/tools/kovalog/kovalog \\
  KOVAROOT=build/release/tools/kovaroot/kovaroot KOVALOG_CONF_DIR=conf \\
  python3 tests/fleet/bench_fleet.py [EVENTS_PER_SERVER] [SERVERS...]
Each server's host program calls as fast as its 4 threads go."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of pid and of its children still running."""
    total = 0.0
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / TICKS
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as children:
                for child in children.read().split():
                    total += cpu_seconds(int(child))
    except (OSError, IndexError):
        pass
    return total


def measure(servers, events, flat):
    directory = tempfile.mkdtemp(prefix="kvbench.", dir="/tmp")
    world = fleet.FleetWorld(directory, servers, flat=flat)
    try:
        world.start()
        collector = world.collector.server.pid
        # kovaship starts with the first batch: count it from then on.
        cpu_before = cpu_seconds(collector)
        started = time.monotonic()
        for server in world.servers:
            server.start_host(events, 4, 0)
        for server in world.servers:
            server.host.wait(600)
        sent = len(world.sent())
        deadline = time.monotonic() + 600
        while world.stored_count() < sent and time.monotonic() < deadline:
            time.sleep(0.05)
        elapsed = time.monotonic() - started
        stored = world.stored_count()
        cpu = cpu_seconds(collector) - cpu_before
        return {"servers": servers, "sent": sent, "stored": stored, "seconds": elapsed,
                "rate": stored / elapsed, "cpu_us": cpu / max(stored, 1) * 1e6}
    finally:
        world.stop()
        subprocess.run(["ip", "link", "del", fleet.BRIDGE], capture_output=True)
        shutil.rmtree(directory)


def main():
    # The servers' programs start in other mount namespaces, at their root.
    for variable in ("FLEET_HOST", "KOVASHIP", "KOVALOG", "KOVAROOT", "KOVALOG_CONF_DIR"):
        os.environ[variable] = os.path.abspath(os.environ[variable])
    fleet.CONF = os.environ["KOVALOG_CONF_DIR"]
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    counts = [int(n) for n in sys.argv[2:]] or [5, 20]
    print("| servers | chain | events | end to end | events/s | collector CPU per event |")
    print("|---|---|---|---|---|---|")
    for servers in counts:
        for flat in (False, True):
            r = measure(servers, events, flat)
            print("| %d | %s | %d of %d | %.2f s | %.0f | %.1f µs |" % (
                servers, "flat file (TCP)" if flat else "store (RELP, kovaship)", r["stored"],
                r["sent"], r["seconds"], r["rate"], r["cpu_us"]), flush=True)


if __name__ == "__main__":
    if os.environ.get(fleet.INSIDE) != "1":
        reason = fleet.missing_peers()
        if reason:
            sys.exit(reason)
        sys.exit(fleet.enter_namespaces([os.path.abspath(__file__)] + sys.argv[1:]))
    main()
