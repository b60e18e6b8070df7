#!/usr/bin/env bash
# run_piuparts.sh DEBS SET...: piuparts installs, removes and purges each SET
# (a comma-separated list of package names, installed together with apt
# from the amd64 packages in DEBS) in a fresh minimal Debian system from the machine's own
# package sources: no error, nothing left behind.
source "$(dirname "$0")/fresh_system.sh"
debs=$(cd "$1" && pwd)
shift
require_root
command -v piuparts >/dev/null || { echo "piuparts is missing (scripts/install-deps installs it)" >&2; exit 1; }
work=${KOVALOG_PACKAGES_INSIDE:-/tmp/kovalog-packages-piuparts.$$}
enter_private_tmpfs "$work" 4g "$0" "$debs" "$@"

started=$(date +%s)
mapfile -t sources < <(machine_sources)
mmdebstrap --quiet --mode=root --variant=minbase bookworm "$work/base" "${sources[@]}" \
    >"$work/mmdebstrap.log" 2>&1 || { cat "$work/mmdebstrap.log"; exit 1; }
echo "fresh minimal system: $(( $(date +%s) - started )) s"

# The packages under test as a local repository, from which apt takes
# them and their dependencies on each other.
mkdir "$work/repo"
cp $(ls "$debs"/*_amd64.deb | grep -v -- -dbgsym_) "$work/repo/"
(cd "$work/repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)

passed=0
failed=0
for set in "$@"; do
    started=$(date +%s)
    if piuparts --existing-chroot="$work/base" --keep-sources-list --distribution=bookworm \
        --tmpdir="$work" --no-upgrade-test --warn-on-others \
        --bindmount="$work/repo" --testdebs-repo="deb [trusted=yes] file://$work/repo ./" \
        --apt ${set//,/ } >"$work/piuparts.log" 2>&1; then
        passed=$((passed + 1)); verdict=passed
        grep -E "INFO: PASS" "$work/piuparts.log" || true
    else
        failed=$((failed + 1)); verdict=FAILED
        tail -n 60 "$work/piuparts.log"
    fi
    echo "piuparts $set: $verdict ($(( $(date +%s) - started )) s)"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
