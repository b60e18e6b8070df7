"""Runs a command with a /dev of its own, whose /dev/log receives what the
command sends there, then writes those datagrams to a JSON file.

    unshare -r -m python3 in_private_dev.py OUTPUT -- COMMAND...

Inside a user and mount namespace of the test's: a tmpfs is mounted on /dev,
so that nothing outside changes. OUTPUT gets {"status": N, "datagrams":
[latin-1 text, ...]}; the command's output goes where this script's goes.
"""
import json
import subprocess
import sys

from tools_fixture import DatagramReceiver


def main():
    output, separator, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    if separator != "--" or not command:
        sys.exit("usage: in_private_dev.py OUTPUT -- COMMAND...")
    # Private first, so that the mount never propagates back.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "private-dev", "/dev"], check=True)
    receiver = DatagramReceiver("/dev/log")
    status = subprocess.run(command).returncode
    datagrams = [d.decode("latin-1") for d in receiver.finish()]
    with open(output, "w") as out:
        json.dump({"status": status, "datagrams": datagrams}, out)


main()
