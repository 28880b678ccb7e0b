# What the container tests share, sourced by them with their arguments:
#
#   source container_lib.sh ROOT STATE PACKAGE.deb
#
# ROOT: a debootstrap of bookworm (`systemd-container.sh make ROOT`), kept
# between runs; STATE: a folder for the container's own files. Sets `tool`,
# `root`, `state`, `deb`, `version` (PACKAGE's), `work` (a scratch folder,
# removed at exit) and `failures`, and gives `fail`, `step` and `inside`
# (a command in the booted system).

tool=${SYSTEMD_CONTAINER:-$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../../shared/tools/systemd-container.sh}
root=$(readlink -f "$1")
state=$(mkdir -p "$2" && cd "$2" && pwd)
deb=$(readlink -f "$3")
version=$(dpkg-deb -f "$deb" Version)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo; echo "== $*"; }
inside() { bash "$tool" in "$state" "$@"; }

work=$(mktemp -d /var/tmp/marvix-container.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A build of the same tree at VERSION, in OUT. With MARK, its maintainer
# script waits SECONDS (60) the first time it configures the package, and
# makes MARK (a path inside the booted system) so that later runs go on at
# once: long enough to stop or kill an installation in the middle of it.
makeBuild() { # VERSION OUT [MARK [SECONDS]]
    local tree="$work/tree-$1"
    rm -rf "$tree"
    dpkg-deb -R "$deb" "$tree"
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
    if [ -n "${3:-}" ]; then
        awk -v mark="$3" -v wait="${4:-60}" '{ print }
            /^set -e$/ && !done { print "if [ \"$1\" = configure ] && [ ! -e " mark " ]; then touch " mark "; sleep " wait "; fi"; done = 1 }' \
            "$tree/DEBIAN/postinst" >"$tree/postinst" && mv "$tree/postinst" "$tree/DEBIAN/postinst"
        chmod 755 "$tree/DEBIAN/postinst"
    fi
    dpkg-deb --root-owner-group -b "$tree" "$2" >/dev/null
}

# The second build: the same tree with the version raised by ".1", in
# $work/next.deb.
makeNextBuild() {
    makeBuild "$version.1" "$work/next.deb"
}

# Installs the package's dependencies into ROOT (once per ROOT), puts the
# package at /var/lib/marvix-units/first.deb inside, and boots. Stops the
# system at exit.
bootWithPackage() {
    mkdir -p "$root/var/lib/marvix-units"
    cp "$deb" "$root/var/lib/marvix-units/first.deb"
    if [ ! -e "$root/var/lib/marvix-units-deps" ]; then
        step "the package's dependencies (apt, once per ROOT)"
        if bash "$tool" deps "$root" "$deb" >/dev/null; then
            touch "$root/var/lib/marvix-units-deps"
        else
            fail "dependencies not installed"
        fi
    fi
    step "boot"
    bash "$tool" start "$root" "$state" || { echo "FAIL: no boot"; exit 1; }
    trap 'bash "$tool" stop "$state"; rm -rf "$work"' EXIT
}

# Prints the outcome under NAME and exits with it.
finish() {
    echo
    if [ "$failures" -eq 0 ]; then echo "$1: all checks passed"; else echo "$1: $failures failed"; fi
    exit $((failures > 0))
}
