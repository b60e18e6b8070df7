#!/usr/bin/env bash
# Runs each example host under kovaroot against kovalogd in a private root and
# checks what kovalogd stored: the records and the syslog messages.
# Usage: run_examples.sh EXAMPLES_DIR KOVALOGD KOVALOG KOVAROOT
set -euo pipefail
examples=$1 kovalogd=$2 kovalog=$3 kovaroot=$4

root=$(mktemp -d /tmp/kvx.XXXXXX)
stop() {
    [ -e "$root/kovalogd.pid" ] || return 0
    kill -TERM "$(cat "$root/kovalogd.pid")" 2>/dev/null || true
    # kovalogd removes its pid file once everything it received is stored.
    for _ in $(seq 200); do [ -e "$root/kovalogd.pid" ] || return 0; sleep 0.05; done
    echo "kovalogd did not stop" >&2
    return 1
}
trap 'stop || true; rm -rf "$root"' EXIT

"$kovaroot" "$root"
mkdir "$root/jail"
printf '[SmbGate]\nread=1\npermission=1\n' >"$root/usr/kova/etc/xferloglevel.conf"
echo 'server_format=ietf' >"$root/var/packages/EventDepot/etc/client.conf"
"$kovalogd" --socket "$root/var/run/kovalogd" --syslog-socket "$root/var/run/syslog" \
    --db "$root/log.db" --pid-file "$root/kovalogd.pid"

"$kovaroot" "$root" "$examples/kovalog-example-transfer"
"$kovaroot" "$root" "$examples/kovalog-example-permission_change"
"$kovaroot" "$root" "$examples/kovalog-example-ftp_session" "$root/jail"
stop

records=$("$kovalog" query --db "$root/log.db" --format csv)
messages=$("$kovalog" query --db "$root/log.db" --syslog --format csv)
echo "$records"
echo "$messages"
status=0
expect() { # WHAT TEXT PATTERN...
    local what=$1 text=$2
    shift 2
    for pattern in "$@"; do
        grep -qF -- "$pattern" <<<"$text" || { echo "missing in the $what: $pattern" >&2; status=1; }
    done
}
expect records "$records" /dav/reports/q3.pdf /share/projects/plan.odt /share/projects \
    AQAEhBQAAAAwAAAAAAAAAA== /pub/iso/release-1.0.iso /pub/README
expect "syslog messages" "$messages" /dav/reports/q3.pdf /share/projects/plan.odt \
    /pub/iso/release-1.0.iso /pub/README
[ "$(grep -c 192.0.2.7 <<<"$records")" -eq 3 ] || { echo "a client address was not normalised" >&2; status=1; }
exit $status
