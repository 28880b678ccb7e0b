#!/usr/bin/env bash
# The package's systemd units under a real systemd: a Debian 12 booted with
# systemd as PID 1 in a container (the machines' systemd-container.sh), the
# package installed, then upgraded to a second build of it. Checks that the
# socket listens after installation and after the upgrade, that a pin made
# before the upgrade is still in /etc/hosts after it, that the socket still
# listens when the hosts file is missing, that the service answers a request
# under its sandbox and that the hosts file can be rewritten under that same
# sandbox; prints `systemd-analyze security` of the service. Run as root. Not
# a CTest test: it boots a system.
#
#   units_test.sh ROOT STATE PACKAGE.deb
#
# ROOT and STATE as in container_lib.sh. The second build is PACKAGE.deb with
# its version raised by ".1" (dpkg-deb).
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/container_lib.sh"
listens() { inside systemctl is-active --quiet marvixshop-hosts.socket && inside test -S /run/marvixshop/hosts.sock; }
pins() { inside grep -c '# marvixshop$' /etc/hosts; }

step "the second build: the same tree, a higher version"
makeNextBuild
mkdir -p "$root/var/lib/marvix-units"
cp "$work/next.deb" "$root/var/lib/marvix-units/next.deb"
bootWithPackage

step "install $version"
SECONDS=0
inside dpkg -i /var/lib/marvix-units/first.deb >/dev/null || fail "installation"
echo "installed in ${SECONDS}s"
listens || fail "the socket does not listen after installation"

step "a pin made before an upgrade is there after it"
inside sh -c "echo '10.0.0.3 shop.example # marvixshop' >> /etc/hosts"
[ "$(pins)" = 1 ] || fail "the test pin was not written"
SECONDS=0
inside dpkg -i /var/lib/marvix-units/next.deb >/dev/null || fail "upgrade"
echo "upgraded in ${SECONDS}s"
listens || fail "the socket does not listen after the upgrade"
[ "$(pins)" = 1 ] || fail "the upgrade unpinned the shop ($(pins) pinned lines)"
[ "$(inside dpkg-query -W -f '${Version}' marvixshop)" = "$version.1" ] || fail "not upgraded"

step "the service answers a request under its sandbox"
answer=$(inside python3 -c '
import socket
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
s.connect("/run/marvixshop/hosts.sock")
print(s.makefile().readline().strip())')
echo "answer: $answer"
case "$answer" in
written | not-written | nothing-pinned | no-channel-list | no-channels | no-key) ;;
*) fail "no answer from the service: '$answer'" ;;
esac
if inside journalctl -u marvixshop-hosts.service --no-pager | grep -E 'SIGSYS|core-dump|code=killed'; then
    fail "the service was killed under its sandbox"
fi

step "the hosts file rewritten under the service's sandbox"
# The service's own properties, in a transient unit running the clean-up.
props=()
while IFS= read -r line; do
    props+=(-p "$line")
done < <(inside sed -n '/^\[Service\]/,/^\[/{/^[A-Z][A-Za-z]*=/p}' \
    /lib/systemd/system/marvixshop-hosts.service | grep -Ev '^(ExecStart|Type)=')
[ "$(pins)" = 1 ] || fail "the pin went before the clean-up"
inside systemd-run --quiet --wait --collect "${props[@]}" /usr/lib/marvixshop/marvixshop-net unpin ||
    fail "the clean-up failed under the sandbox"
[ "$(pins)" = 0 ] || fail "the clean-up under the sandbox left $(pins) pinned lines"

step "with the hosts file missing the socket still listens"
inside systemctl stop marvixshop-hosts.socket
inside mv /etc/hosts /etc/hosts.away
inside systemctl start marvixshop-hosts.socket || fail "the socket did not start without a hosts file"
listens || fail "the socket does not listen without a hosts file"
inside systemctl stop marvixshop-hosts.socket
inside systemctl is-failed --quiet marvixshop-hosts.socket && fail "the socket failed on its way down"
inside mv /etc/hosts.away /etc/hosts
inside systemctl start marvixshop-hosts.socket
listens || fail "the socket does not listen again"

step "systemd-analyze security"
inside systemd-analyze security --no-pager marvixshop-hosts.service | tail -n 1

step "remove and purge"
inside dpkg --purge marvixshop >/dev/null || fail "purge"
inside test -e /run/marvixshop/hosts.sock && fail "the socket is left after the purge"

finish units
