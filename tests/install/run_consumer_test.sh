#!/usr/bin/env bash
# Installs the build tree BUILD into a fresh prefix, builds the consumer
# hosts out of tree against it (find_package and pkg-config), and runs each
# under kovaroot against a datagram receiver standing in for the log daemon.
# Usage: run_consumer_test.sh BUILD_DIR SOURCE_DIR C_FLAGS
set -euo pipefail
build=$1 source=$2 cflags=${3:-}
work=$(mktemp -d /tmp/kvc.XXXXXX)
trap 'kill "${receiver:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix

for component in runtime development platform-standins devtools; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cmake -S "$source/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

root=$work/root
mkdir -p "$root/var/run"
hosts=(host_c_cmake host_cxx_cmake host_c_pkgconfig host_cxx_pkgconfig)
python3 "$source/receive_datagrams.py" "$root/var/run/kovalogd" "${#hosts[@]}" "$work/ready" \
  >"$work/received" &
receiver=$!
for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done

for host in "${hosts[@]}"; do
  LD_LIBRARY_PATH=$prefix/lib "$prefix/bin/kovaroot" "$root" "$work/build/$host"
done
wait "$receiver"
cat "$work/received"
expected_webdav='<4>192.0.2.7|alice|upload|2048|/dav/report.pdf|0'
expected_permchg='<5>192.0.2.7|bob|permission|4096|/share/x|0|AQID'
[ "$(grep -cxF "$expected_webdav" "$work/received")" -eq 2 ]
[ "$(grep -cxF "$expected_permchg" "$work/received")" -eq 2 ]
echo "4 hosts built out of tree and logged through the installed library"
