# Sourced by the package tests: a fresh Debian system made with mmdebstrap
# from the machine's own package sources, on a tmpfs of a private mount
# namespace (so that nothing of it is left on the machine's disk), and a way
# to run a command in it inside private pid and network namespaces.
set -euo pipefail

# The machine's package sources, as files mmdebstrap reads.
machine_sources() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -s "$file" ] && printf '%s\n' "$file"
    done
    return 0
}

# require_root: exits 77 (skipped) where mmdebstrap and chroot cannot run.
require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: building and entering a fresh system takes root"
        exit 77
    fi
    local tool
    for tool in mmdebstrap unshare chroot ip; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
    done
}

# enter_private_tmpfs DIR SIZE "$0" "$@": re-executes the calling script in a
# private mount namespace with a tmpfs on DIR; returns when already inside.
enter_private_tmpfs() {
    local dir=$1 size=$2
    shift 2
    if [ "${KOVALOG_PACKAGES_INSIDE:-}" != "$dir" ]; then
        mkdir "$dir"
        local status=0
        KOVALOG_PACKAGES_INSIDE=$dir unshare --mount --propagation private -- "$@" || status=$?
        # The tmpfs went with the namespace: the folder is empty again.
        rmdir "$dir"
        exit $status
    fi
    mount -t tmpfs -o "size=$size,mode=0755" kovalog-packages "$dir"
}

# mount_dev ROOT: a /dev of its own for ROOT, without the machine's /dev/log.
mount_dev() {
    local root=$1 node
    mount -t tmpfs -o mode=0755 dev "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir -p "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
}

# in_system ROOT COMMAND...: COMMAND in ROOT, in new pid and network
# namespaces (the loopback up): whatever it leaves running ends with it. In
# a session of its own, as a server that signals its process group (smbd
# does at its stop) reaches across pid namespaces.
in_system() {
    local root=$1
    shift
    setsid --wait unshare --pid --fork --net --ipc --uts --mount --mount-proc="$root/proc" -- \
        sh -c 'ip link set lo up && hostname kovalog-test && exec chroot "$0" "$@"' "$root" "$@"
}
