#!/usr/bin/env bash
# The installation service under a real systemd: a Debian 12 booted with
# systemd as PID 1 in a container (the machines' systemd-container.sh), the
# package installed, a publisher's roots configured, and an ordinary user
# (no sudo, no password asked) handing signed packages to the service's
# socket as the installed client does (`marvixshop-upgrade install`). Checks
# that the socket listens after installation, that packages the service may
# not install are refused with their reasons (the installed version again,
# another publisher, a changed byte), that a newer signed build is installed
# with apt-get through socket activation, with progress, as root, on behalf
# of the user the journal names; that the same package is refused
# afterwards; that both sockets listen after the upgrade and a pin stays;
# and that the purge takes the service's state. Run as root. Not a CTest
# test: it boots a system.
#
#   upgrade_service_test.sh ROOT STATE PACKAGE.deb
#
# ROOT and STATE as in container_lib.sh. The newer build is PACKAGE.deb with
# its version raised by ".1" (dpkg-deb).
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/container_lib.sh"
as_shop() { inside runuser -u shop -- "$@"; }
listens() { inside systemctl is-active --quiet "marvixshop-$1.socket" && inside test -S "/run/marvixshop/$1.sock"; }

step "the publisher: a root, a signer, the newer build signed"
(
    cd "$work" || exit 1
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 \
        -subj "/O=Marvix Ltd/CN=Marvix Root CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
        -subj "/O=Marvix Ltd/CN=Marvix code signing" 2>/dev/null
    printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >signer.ext
    openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 \
        -extfile signer.ext -out signer.pem 2>/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 30 \
        -subj "/O=Marvix Ltd/CN=Someone else" 2>/dev/null
) || { echo "FAIL: no certificates"; exit 1; }
makeNextBuild
sign() { openssl cms -sign -nodetach -binary -outform DER -md sha256 -signer "$2" -inkey "$3" \
    -in "$1" -out "$4"; }
sign "$deb" "$work/signer.pem" "$work/signer.key" "$work/same.exe"
sign "$work/next.deb" "$work/other.pem" "$work/other.key" "$work/other.exe"
sleep 1 # signed after the packages above
sign "$work/next.deb" "$work/signer.pem" "$work/signer.key" "$work/next.exe"
cp "$work/next.exe" "$work/changed.exe"
printf '\x00' | dd of="$work/changed.exe" bs=1 seek=$(($(stat -c %s "$work/next.exe") - 300)) \
    conv=notrunc 2>/dev/null
bootWithPackage

step "install $version, the publisher's roots, a user without rights"
inside dpkg --purge marvixshop >/dev/null 2>&1 # what an earlier run left
inside dpkg -i /var/lib/marvix-units/first.deb >/dev/null || fail "installation"
listens upgrade || fail "the installation socket does not listen after installation"
cp "$work/root.pem" "$root/etc/marvixshop/publisher-roots.pem"
inside sed -i -e 's/^;upgradePublisher=.*/upgradePublisher=Marvix Ltd/' \
    -e 's|^;trustedCertificates=.*|trustedCertificates=/etc/marvixshop/publisher-roots.pem|' \
    /etc/marvixshop/service.ini
inside id shop >/dev/null 2>&1 || inside useradd -m shop
for p in same other changed next; do
    cp "$work/$p.exe" "$root/home/shop/$p.exe"
done
inside chown shop: /home/shop/same.exe /home/shop/other.exe /home/shop/changed.exe /home/shop/next.exe
inside sh -c "echo '10.0.0.3 shop.example # marvixshop' >> /etc/hosts"

step "refused: the installed version, another publisher, a changed byte"
refused() { # FILE REASON
    local out
    out=$(as_shop /usr/bin/marvixshop-upgrade install "/home/shop/$1" 2>&1)
    local status=$?
    echo "$1: $out"
    [ "$status" = 1 ] || fail "$1: exit $status"
    case "$out" in *"$2"*) ;; *) fail "$1: not refused for '$2'" ;; esac
}
refused same.exe "version not newer than the installed one"
refused other.exe "untrusted certificate"
refused changed.exe "refused: "
[ "$(inside dpkg-query -W -f '${Version}' marvixshop)" = "$version" ] || fail "changed by a refusal"

step "the newer build, installed for the user by the service"
SECONDS=0
out=$(as_shop /usr/bin/marvixshop-upgrade install /home/shop/next.exe 2>&1)
status=$?
echo "$out" | tail -n 4
echo "exit $status after ${SECONDS}s"
[ "$status" = 0 ] || fail "not installed"
echo "$out" | grep -Eq '^progress [1-9][0-9]?%$' || fail "no progress between 0 and 100"
[ "$(inside dpkg-query -W -f '${Version}' marvixshop)" = "$version.1" ] || fail "not upgraded"
inside journalctl -u marvixshop-upgrade.service --no-pager -o cat >"$work/journal"
grep -q "request from user shop (uid [0-9]*).*: installed $version.1" "$work/journal" ||
    fail "the journal does not name the user and the outcome"
grep "request from user shop" "$work/journal" | tail -n 1
listens upgrade || fail "the installation socket does not listen after the upgrade"
listens hosts || fail "the hosts socket does not listen after the upgrade"
[ "$(inside grep -c '# marvixshop$' /etc/hosts)" = 1 ] || fail "the upgrade unpinned the shop"
inside sh -c 'test -d /var/lib/marvixshop/upgrade && test -z "$(ls -A /var/lib/marvixshop/upgrade)"' ||
    fail "copies left in /var/lib/marvixshop/upgrade, or no such folder"

step "the same package again"
refused next.exe "package already run"

step "purge"
inside dpkg --purge marvixshop >/dev/null || fail "purge"
inside test -e /var/lib/marvixshop && fail "the service's state is left after the purge"
inside test -e /run/marvixshop/upgrade.sock && fail "the socket is left after the purge"

finish "upgrade service"
