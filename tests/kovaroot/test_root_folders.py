"""kovaroot ROOT makes the folders the fixed paths are moved into, under ROOT
and nowhere else: from an empty ROOT, again over a filled one, with ROOT
named relatively, and not at all (the command not run) when one cannot be
made."""
import os
import subprocess
import sys
import tempfile

KOVAROOT = os.environ["KOVAROOT"]

FOLDERS = {"var", "var/run", "usr", "usr/kova", "usr/kova/etc", "var/packages",
           "var/packages/EventDepot", "var/packages/EventDepot/etc", "dev"}


def tree(top):
    """Every entry below top, by its path from top, with its kind."""
    found = {}
    for folder, folders, files in os.walk(top):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), top)] = "folder"
        for name in files:
            found[os.path.relpath(os.path.join(folder, name), top)] = "file"
    return found


def run(*arguments, cwd=None):
    return subprocess.run([KOVAROOT, *arguments], capture_output=True, cwd=cwd).returncode


def main():
    failures = []

    def check(what, got, expected):
        if got != expected:
            failures.append(f"{what}: {got!r}, not {expected!r}")

    # ROOT inside a folder of our own, beside a neighbour: everything kovaroot
    # makes must show up under ROOT, and nothing beside it.
    with tempfile.TemporaryDirectory(prefix="kvf.", dir="/tmp") as top:
        root = os.path.join(top, "r")
        os.mkdir(root)
        os.mkdir(os.path.join(top, "neighbour"))
        made = {"r": "folder", "neighbour": "folder"}
        made.update({"r/" + folder: "folder" for folder in FOLDERS})

        check("ROOT alone: status", run(root), 0)
        check("ROOT alone: the tree", tree(top), made)

        conf = os.path.join(root, "usr/kova/etc/xferloglevel.conf")
        with open(conf, "w") as f:
            f.write("[SmbGate]\nread=1\n")
        made["r/usr/kova/etc/xferloglevel.conf"] = "file"
        check("again, with a command: status", run(root, "true"), 0)
        check("again: the tree, the file kept", tree(top), made)
        with open(conf) as f:
            check("again: the file's text", f.read(), "[SmbGate]\nread=1\n")

        os.mkdir(os.path.join(top, "fresh"))
        check("ROOT named relatively: status", run("fresh", cwd=top), 0)
        made["fresh"] = "folder"
        made.update({"fresh/" + folder: "folder" for folder in FOLDERS})
        check("ROOT named relatively: the tree", tree(top), made)

    # A folder that cannot be made: ROOT/dev is a file. kovaroot fails and
    # does not run the command.
    with tempfile.TemporaryDirectory(prefix="kvf.", dir="/tmp") as root:
        open(os.path.join(root, "dev"), "w").close()
        marker = os.path.join(root, "ran")
        check("a folder not made: status", run(root, "touch", marker), 1)
        check("a folder not made: the command run", os.path.exists(marker), False)

    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


main()
