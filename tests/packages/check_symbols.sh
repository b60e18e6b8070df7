#!/usr/bin/env bash
# check_symbols.sh DEBS: the symbols file that the package build makes from
# the ABI baseline matches each built libkovalog1 exactly, and the check the
# build runs (dpkg-gensymbols -c4) fails on an export gained or lost.
set -euo pipefail
debs=$(cd "$1" && pwd)
tree=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/kovalog-symbols.XXXXXX)
trap 'rm -rf "$work"' EXIT

# check ARCH SYMBOLS: dpkg-gensymbols' verdict on the library of ARCH.
check() {
    local arch=$1 symbols=$2 deb
    deb=$(ls "$debs"/libkovalog1_*_"$arch".deb)
    local version=${deb##*/libkovalog1_}
    version=${version%_*}
    rm -rf "$work/pkg" && dpkg-deb -x "$deb" "$work/pkg"
    dpkg-gensymbols -c4 -q -a"$arch" -plibkovalog1 -v"$version" -P"$work/pkg" \
        -e"$work/pkg/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)/libkovalog.so.1" \
        -I"$symbols" -O"$work/out.symbols" >"$work/gensymbols.log" 2>&1
}

failed=0
expect() {
    local want=$1 arch=$2 what=$3 symbols=$4 got=0
    check "$arch" "$symbols" || got=1
    if [ "$want" = pass ] && [ $got -ne 0 ]; then
        echo "FAILED $arch: $what: the check failed"; cat "$work/gensymbols.log"; failed=1
    elif [ "$want" = fail ] && [ $got -eq 0 ]; then
        echo "FAILED $arch: $what: the check passed"; failed=1
    else
        echo "ok $arch: $what"
    fi
}

for arch in amd64 i386; do
    baseline=$tree/tests/abi/baseline/$([ $arch = i386 ] && echo i386 || echo x86_64)/libkovalog.abi
    "$tree/debian/symbols-from-baseline" "$baseline" >"$work/baseline.symbols"
    expect pass $arch "the symbols made from the baseline" "$work/baseline.symbols"
    grep -v '^ SigPipe@' "$work/baseline.symbols" >"$work/gained.symbols"
    expect fail $arch "an export the baseline lacks" "$work/gained.symbols"
    { cat "$work/baseline.symbols"; echo " KOVALogRetired@KOVALOG_1 1.0.0"; } >"$work/lost.symbols"
    expect fail $arch "an export of the baseline gone" "$work/lost.symbols"
done
exit $failed
