#!/bin/sh
# usage: check_exports.sh LIBRARY VERSION_SCRIPT
# The library's dynamic symbols are exactly the version script's globals, and
# it needs no C++ runtime.
set -eu
lib=$1 map=$2
want=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ from $map:"; echo "$want" > /tmp/want.$$; echo "$have" | diff /tmp/want.$$ - || true
  rm -f /tmp/want.$$; exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case $n in
    libc.so.*|ld-linux*|libinih.so.*) ;;
    *) echo "unexpected run-time dependency: $n"; exit 1 ;;
  esac
done
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$(basename "$lib")" ] || { echo "soname $soname"; exit 1; }
echo "ok: $(echo "$have" | wc -l) exports, needs: $needed"
