#!/usr/bin/env bash
# Compares the built library's ABI (and the public records' layout, through
# the probe) with the recorded baseline of this architecture. Added
# functions pass; anything removed or changed fails.
# Usage: check_abi.sh BASELINE_DIR LIBRARY PROBE HEADERS_DIR
#        check_abi.sh --update BASELINE_DIR LIBRARY PROBE HEADERS_DIR
set -euo pipefail
update=no
if [ "${1:-}" = --update ]; then update=yes; shift; fi
baseline=$1 library=$2 probe=$3 headers=$4
work=$(mktemp -d /tmp/kva.XXXXXX)
trap 'rm -rf "$work"' EXIT

abidw --no-corpus-path --headers-dir "$headers" --out-file "$work/libkovalog.abi" "$library"
abidw --no-corpus-path --out-file "$work/record-layout.abi" "$probe"

if [ $update = yes ]; then
  mkdir -p "$baseline"
  cp "$work/libkovalog.abi" "$work/record-layout.abi" "$baseline/"
  echo "baseline updated in $baseline"
  exit 0
fi

status=0
for dump in libkovalog.abi record-layout.abi; do
  if ! abidiff --no-added-syms --harmless "$baseline/$dump" "$work/$dump" >"$work/diff" 2>&1; then
    echo "ABI changed against $baseline/$dump:"
    cat "$work/diff"
    status=1
  fi
done
[ $status -eq 0 ] && echo "ABI unchanged against $baseline"
echo "(an intended change: scripts/update-abi-baseline, in the same commit)"
exit $status
