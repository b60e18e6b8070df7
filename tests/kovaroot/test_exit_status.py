"""kovaroot's exit status: the command's own, 0 for ROOT alone, 2 for a usage
error, 126 for a command found but not executable, 127 for one not found."""
import os
import subprocess
import sys
import tempfile

KOVAROOT = os.environ["KOVAROOT"]


def status(*arguments):
    return subprocess.run([KOVAROOT, *arguments], capture_output=True).returncode


def main():
    with tempfile.TemporaryDirectory(prefix="kvx.", dir="/tmp") as root:
        plain = os.path.join(root, "not-executable")
        open(plain, "w").close()
        rows = [
            ("the command's own status", status(root, "sh", "-c", "exit 7"), 7),
            ("a usage error", status(), 2),
            ("ROOT alone: its folders made", status(root), 0),
            ("ROOT not a folder", status(plain, "true"), 2),
            ("a command not executable", status(root, plain), 126),
            ("a command not found", status(root, os.path.join(root, "missing")), 127),
        ]
    failures = [f"{what}: {got}, not {expected}" for what, got, expected in rows if got != expected]
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


main()
