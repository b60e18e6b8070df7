"""Runs a README's install recipe as it stands, on a fresh copy of the tree,
and checks that what it installed loads.

    test_readme_recipe.py README NAME

The block is the ```sh block after the line "<!-- recipe: NAME ...-->" in
README. It runs with sh -e in a copy of the tree's tracked files, as root of
a user and mount namespace of its own whose /usr, /opt, /etc and /var are
overlays: what it installs there is gone with the namespace, and the
machine's own folders never change.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ["KOVALOG_SOURCE_DIR"]
OVERLAID = ("/usr", "/opt", "/etc", "/var")
KOVA_LIBRARIES = ("libkovalog.so.1", "libkovacore.so.7", "libkovasdk.so.7")


def recipe(readme, name):
    text = open(readme).read()
    found = re.search(r"<!-- recipe: " + re.escape(name) + r"\b[^>]*-->\n```sh\n(.*?)```", text,
                      re.S)
    if not found:
        sys.exit(f"{readme}: no recipe {name}")
    return found.group(1)


def copy_tree(destination):
    files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.decode().split("\0")
    for name in filter(None, files):
        source = os.path.join(SOURCE, name)
        if not os.path.lexists(source):
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def loads(module):
    """The loader finds every library of ours that the module needs."""
    shown = subprocess.run(["ldd", module], capture_output=True, text=True).stdout
    for library in KOVA_LIBRARIES:
        line = next((l for l in shown.splitlines() if library in l), "")
        if not line or "not found" in line:
            return f"{module}: {library} not found:\n{shown}"
    return None


def check_proftpd(scratch):
    problem = loads("/usr/lib/proftpd/mod_kovalog.so")
    if problem:
        return problem
    conf = os.path.join(scratch, "proftpd.conf")
    with open(conf, "w") as out:
        out.write("ServerType standalone\nDefaultAddress 127.0.0.1\nPort 2121\n"
                  "ModulePath /usr/lib/proftpd\nLoadModule mod_kovalog.c\n")
    tried = subprocess.run(["proftpd", "--configtest", "-c", conf], capture_output=True,
                           text=True)
    if tried.returncode != 0:
        return f"proftpd --configtest: {tried.returncode}\n{tried.stdout}{tried.stderr}"
    return None


def check_apache(scratch):
    module = "/opt/kovalog/lib/apache2/modules/mod_kovalog_dav.so"
    problem = loads(module)
    if problem:
        return problem
    conf = os.path.join(scratch, "httpd.conf")
    modules = "/usr/lib/apache2/modules"
    with open(conf, "w") as out:
        out.write(f"ServerRoot {scratch}\nListen 127.0.0.1:8089\nPidFile {scratch}/httpd.pid\n"
                  f"ErrorLog {scratch}/error.log\n"
                  f"LoadModule mpm_event_module {modules}/mod_mpm_event.so\n"
                  f"LoadModule dav_module {modules}/mod_dav.so\n"
                  f"LoadModule dav_fs_module {modules}/mod_dav_fs.so\n"
                  f"LoadModule kovalog_dav_module {module}\n"
                  "<Location /dav>\n  KovalogDAV On\n</Location>\n")
    tried = subprocess.run(["apache2", "-t", "-f", conf], capture_output=True, text=True)
    if tried.returncode != 0:
        return f"apache2 -t: {tried.returncode}\n{tried.stdout}{tried.stderr}"
    return None


def check_samba(scratch):
    modules = subprocess.run(["smbd", "-b"], capture_output=True, text=True).stdout
    folder = re.search(r"^\s*MODULESDIR: (\S+)", modules, re.M).group(1)
    return loads(os.path.join(folder, "vfs", "kovalog.so"))


def check_atftpd(scratch):
    server = "/opt/kovalog/sbin/atftpd"
    problem = loads(server)
    if problem:
        return problem
    shown = subprocess.run([server, "--help"], capture_output=True, text=True)
    return None if "atftpd" in shown.stdout + shown.stderr else f"{server} --help: {shown}"


CHECKS = {"atftpd": check_atftpd, "proftpd": check_proftpd, "apache": check_apache, "samba-system": check_samba,
          "samba-opt": check_samba}


def in_namespace(readme, name, scratch):
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    over = os.path.join(scratch, "over")
    os.mkdir(over)
    subprocess.run(["mount", "-t", "tmpfs", "installed", over], check=True)
    for top in OVERLAID:
        upper, work = over + top + ".upper", over + top + ".work"
        os.mkdir(upper)
        os.mkdir(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={top},upperdir={upper},workdir={work}", top], check=True)
    tree = os.path.join(scratch, "tree")
    os.mkdir(tree)
    copy_tree(tree)
    started = time.monotonic()
    ran = subprocess.run(["sh", "-e", "-c", recipe(readme, name)], cwd=tree)
    print(f"recipe {name}: exit {ran.returncode} after {time.monotonic() - started:.0f} s")
    if ran.returncode != 0:
        return 1
    problem = CHECKS[name](scratch)
    if problem:
        print("FAIL:", problem)
        return 1
    return 0


def main():
    readme, name = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        sys.exit(in_namespace(readme, name, sys.argv[3]))
    scratch = tempfile.mkdtemp(prefix="kvrecipe.", dir="/tmp")
    try:
        status = subprocess.run(["unshare", "-r", "-m", sys.executable, "-B", __file__, readme,
                                 name, scratch]).returncode
    finally:
        # The mounts ended with the namespace: scratch holds only our files.
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(status)


main()
