#!/usr/bin/env bash
# Proves the project on a clean Debian 12 made with debootstrap, in a folder
# (as root; the chroot needs the network for apt). Two checks:
#
#   chroot_test.sh DIR fresh-clone          clones this repository into the
#       chroot and runs the README's test command there (scripts/test.sh),
#       which must install what it needs by itself
#   chroot_test.sh DIR install PACKAGE.deb RESULTS
#       runs tests/package/install_test.sh in the chroot: install, use as an
#       ordinary user, upgrade, remove, purge
#
# DIR is made with debootstrap when it does not exist yet; keep it outside
# the repository. Nothing in the chroot may start services on this machine:
# a policy-rc.d refuses them, and /run stays the chroot's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=$1
what=$2
mirror=${MARVIX_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ ! -x "$root/bin/bash" ]; then
    command -v debootstrap >/dev/null || apt-get install -y debootstrap
    start=$(date +%s)
    debootstrap bookworm "$root" "$mirror"
    echo "debootstrap: $(($(date +%s) - start)) s"
fi
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"

mounted=()
unmount() {
    for m in "${mounted[@]}"; do umount -R "$m" 2>/dev/null || umount -l "$m" || true; done
}
trap unmount EXIT
# mnt TARGET MOUNT-ARGUMENTS...: mounts inside the chroot, undone at exit.
mnt() {
    local target=$root$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounted=("$target" "${mounted[@]}")
}
mnt /proc -t proc proc
mnt /sys --rbind /sys
mount --make-rslave "$root/sys"
mnt /dev --rbind /dev
mount --make-rslave "$root/dev"

in_chroot() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

case "$what" in
fresh-clone)
    rm -rf "$root/root/marvixshop"
    # The commit checked out here (a worktree's clone would take the
    # repository's own HEAD).
    git clone --quiet --no-checkout "$repo" "$root/root/marvixshop"
    git -C "$root/root/marvixshop" checkout --quiet "$(git -C "$repo" rev-parse HEAD)"
    start=$(date +%s)
    status=0
    in_chroot bash -c 'cd /root/marvixshop && scripts/test.sh' || status=$?
    echo "fresh clone: scripts/test.sh exit status $status after $(($(date +%s) - start)) s"
    exit "$status"
    ;;
install)
    deb=$(readlink -f "$3")
    results=$(mkdir -p "$4" && cd "$4" && pwd)
    rm -rf "$root/var/tmp/marvix-install-test"
    mkdir -p "$root/var/tmp/marvix-install-test"
    cp "$deb" "$here/install_test.sh" "$root/var/tmp/marvix-install-test/"
    status=0
    in_chroot bash /var/tmp/marvix-install-test/install_test.sh \
        "/var/tmp/marvix-install-test/$(basename "$deb")" /var/tmp/marvix-install-test/results ||
        status=$?
    cp -r "$root/var/tmp/marvix-install-test/results/." "$results/"
    exit "$status"
    ;;
*)
    echo "usage: chroot_test.sh DIR fresh-clone | install PACKAGE.deb RESULTS" >&2
    exit 64
    ;;
esac
