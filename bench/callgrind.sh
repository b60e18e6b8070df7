#!/usr/bin/env bash
# Instruction counts of one steady event per road and of its floor, library
# and libc user space, under valgrind --tool=callgrind: a figure that holds
# on a noisy machine without hardware counters.
#
#   bench/callgrind.sh BENCH_BINARY [OUTPUT_TSV]
#
# Prints (and writes to OUTPUT_TSV) lines "instructions<TAB>ROAD<TAB>LIBRARY
# <TAB>FLOOR". The program re-runs itself with the path redirector
# preloaded, hence --trace-children.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 BENCH_BINARY [OUTPUT_TSV]" >&2
  exit 2
fi
binary=$1
output=${2:-/dev/stdout}
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

dumps=$(mktemp -d /tmp/kvcg.XXXXXX)
trap 'rm -rf "$dumps"' EXIT

# Collection starts off and is switched on around each event by the
# program, for its own thread only.
valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
  --callgrind-out-file="$dumps/cg.%p" -q "$binary" --instructions >"$dumps/log" 2>&1 || {
  cat "$dumps/log" >&2
  exit 1
}

# Each dump names its event in "desc: Trigger: Client Request: SIDE|ROAD"
# and gives its count in "summary:"; the dumps are numbered in the order the
# events ran.
for dump in $(ls "$dumps"/cg.*.* | sort -t. -k4 -n); do
  label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
  count=$(sed -n 's/^summary: //p' "$dump")
  [ -n "$label" ] && [ -n "$count" ] && printf '%s\t%s\n' "$label" "$count"
done | awk -F'\t' '
  { split($1, part, "|"); road = part[2]
    if (!(road in seen)) { seen[road] = 1; order[++n] = road }
    value[part[1] SUBSEP road] = $2 }
  END {
    for (i = 1; i <= n; ++i)
      printf "instructions\t%s\t%s\t%s\n", order[i], value["library" SUBSEP order[i]],
             value["floor" SUBSEP order[i]]
  }' >"$output"
