#!/usr/bin/env bash
# run_install_tests.sh DEBS: in a fresh Debian system, the packages in DEBS
# (amd64, with the i386 library and development files beside) installed with
# apt, then debian/tests run there: the dev tools, hosts built with
# pkg-config and with find_package (and an i386 host), and each server
# started from its packaged module logging one operation into kovalogd.
source "$(dirname "$0")/fresh_system.sh"
debs=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")/../../debian/tests" && pwd)
require_root
work=${KOVALOG_PACKAGES_INSIDE:-/tmp/kovalog-packages-install.$$}
enter_private_tmpfs "$work" 4g "$0" "$@"

started=$(date +%s)
mapfile -t sources < <(machine_sources)
mapfile -t packages < <(cd "$debs" && ls -1 ./*_amd64.deb ./libkovalog1_*_i386.deb ./libkovalog-dev_*_i386.deb \
    ./libkovacore7_*_i386.deb ./libkovasdk7_*_i386.deb | grep -v -- -dbgsym_)
peers=apache2,curl,proftpd-core,samba,smbclient,python3,passwd,gcc,libc6-dev,gcc-multilib,cmake,make,pkg-config,binutils,iproute2
mmdebstrap --quiet --mode=root --variant=apt --architectures=amd64,i386 --include="$peers" \
    --customize-hook="copy-in $(printf '%s ' "${packages[@]/#/$debs/}")/tmp" \
    --customize-hook="chroot \"\$1\" sh -c 'cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(printf '%s ' "${packages[@]}")'" \
    bookworm "$work/root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    { cat "$work/mmdebstrap.log"; exit 1; }
echo "fresh system with the packages installed: $(( $(date +%s) - started )) s"
mount_dev "$work/root"
cp -r "$tests" "$work/root/opt/kovalog-tests"
# The name in_system gives the system resolves, as on any installed machine.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tkovalog-test\n' >"$work/root/etc/hosts"

passed=0
failed=0
for test in tools library apache2 proftpd samba; do
    started=$(date +%s)
    if in_system "$work/root" "/opt/kovalog-tests/$test" >"$work/$test.log" 2>&1; then
        passed=$((passed + 1)); verdict=passed
    else
        failed=$((failed + 1)); verdict=FAILED
    fi
    sed "s/^/    /" "$work/$test.log"
    echo "$test: $verdict ($(( $(date +%s) - started )) s)"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
