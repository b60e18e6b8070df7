#!/usr/bin/env bash
# Installs the build tree BUILD into a fresh prefix and checks that it runs
# with nothing set by hand (no LD_LIBRARY_PATH): the library carries no
# search path; hosts built out of tree against it (find_package, pkg-config
# through CMake and on a plain command line) log under kovaroot to a datagram
# receiver standing in for the log daemon; the installed tools and examples
# run from the prefix against the installed kovalogd.
# Usage: run_consumer_test.sh BUILD_DIR SOURCE_DIR C_FLAGS ON|OFF RUN_EXAMPLES_SH
set -euo pipefail
build=$1 source=$2 cflags=${3:-} run_examples=$4 run_examples_script=${5:-}
unset LD_LIBRARY_PATH
work=$(mktemp -d /tmp/kvc.XXXXXX)
trap 'kill "${receiver:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix

for component in runtime development platform-standins devtools examples; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done

# On the device the platform's libraries are the system's: the library must
# not look for them anywhere of its own.
if readelf -d "$prefix/lib/libkovalog.so.1" | grep -E 'R(UN)?PATH'; then
  echo "the installed libkovalog.so.1 carries a search path" >&2
  exit 1
fi

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cmake -S "$source/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# shellcheck disable=SC2086,SC2046 # the flags are words
cc $cflags -Wall -Wextra -Werror "$source/consumer/host.c" \
  $(pkg-config --cflags --libs kovalog) -o "$work/build/host_c_command_line"

root=$work/root
mkdir "$root"
"$prefix/bin/kovaroot" "$root"
hosts=(host_c_cmake host_cxx_cmake host_c_pkgconfig host_cxx_pkgconfig host_c_command_line)
python3 "$source/receive_datagrams.py" "$root/var/run/kovalogd" "${#hosts[@]}" "$work/ready" \
  >"$work/received" &
receiver=$!
# However slow its start: the hosts' records would go nowhere before it.
until [ -e "$work/ready" ]; do
  kill -0 "$receiver" 2>/dev/null || { echo "the receiver ended before it was ready" >&2; exit 1; }
  sleep 0.05
done

for host in "${hosts[@]}"; do
  "$prefix/bin/kovaroot" "$root" "$work/build/$host"
done
wait "$receiver"
cat "$work/received"
expected_webdav='<4>192.0.2.7|alice|upload|2048|/dav/report.pdf|0'
expected_permchg='<5>192.0.2.7|bob|permission|4096|/share/x|0|AQID'
[ "$(grep -cxF "$expected_webdav" "$work/received")" -eq 3 ]
[ "$(grep -cxF "$expected_permchg" "$work/received")" -eq 2 ]
echo "${#hosts[@]} hosts built out of tree logged through the installed library"

if [ "$run_examples" = ON ]; then
  "$run_examples_script" "$prefix/bin" "$prefix/sbin/kovalogd" "$prefix/bin/kovalog" \
    "$prefix/bin/kovaroot" >"$work/examples.log" 2>&1 || { cat "$work/examples.log"; exit 1; }
  echo "the installed examples and tools ran from $prefix"
fi
