#!/bin/sh
# in_namespace.sh [--bind-ro SOURCE TARGET]... -- COMMAND [ARGS...]
# Run by the host tests as `unshare -r -m in_namespace.sh ...`: inside the
# new user and mount namespace, makes the read-only bind mounts, keeps the
# machine's own syslog socket out of reach (diagnostics the library sends
# through the host's syslog(3) would otherwise reach the machine's log), and
# execs COMMAND, so that its pid is the one the test started.
set -eu
while [ "$#" -gt 0 ]; do
    case "$1" in
        --bind-ro) mount --bind "$2" "$3"; mount -o remount,bind,ro "$3"; shift 3 ;;
        --) shift; break ;;
        *) echo "in_namespace.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -e /dev/log ]; then
    mount --bind /dev/null /dev/log
fi
exec "$@"
