# Shared by the tests here: a kovalogd from kovalog-tools at the library's
# fixed paths, and a wait for a record in its database. Sourced.
set -eu

work=$(mktemp -d /tmp/kovalog-test.XXXXXX)
db=$work/records.db
kovalogd_pid=

stop_kovalogd() {
    if [ -n "$kovalogd_pid" ]; then
        kill "$kovalogd_pid" 2>/dev/null || true
        # kovalogd stores what it received, then removes its pid file.
        for _ in $(seq 100); do [ -e "$work/kovalogd.pid" ] || break; sleep 0.1; done
        kovalogd_pid=
    fi
}
cleanup() {
    status=$?
    for hook in ${cleanup_hooks:-}; do "$hook" || true; done
    stop_kovalogd
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

# The log daemon and syslog listener where the library sends: the sockets
# are 0666, so that services running as their users can write.
start_kovalogd() {
    mkdir -p /var/run
    kovalogd --socket /var/run/kovalogd --syslog-socket /var/run/syslog \
        --db "$db" --pid-file "$work/kovalogd.pid"
    kovalogd_pid=$(cat "$work/kovalogd.pid")
}

# wait_record TEXT: a transfer record whose row holds TEXT arrives within 20 s.
wait_record() {
    for _ in $(seq 200); do
        if kovalog query --db "$db" --format csv | grep -qF -- "$1"; then
            kovalog query --db "$db" --format csv | grep -F -- "$1"
            return 0
        fi
        sleep 0.1
    done
    echo "no record with '$1' arrived; kovalogd has:" >&2
    kovalog query --db "$db" --format csv >&2 || true
    kovalog query --db "$db" --diagnostics --format csv >&2 || true
    return 1
}

# wait_port PORT: something listens on 127.0.0.1:PORT within 20 s.
wait_port() {
    for _ in $(seq 200); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)" "$1" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}
