#!/usr/bin/env bash
# The installation service under a real systemd: a Debian 12 booted with
# systemd as PID 1 in a container (the machines' systemd-container.sh), the
# package installed, a publisher's roots configured, and an ordinary user
# (no sudo, no password asked) handing signed packages to the service's
# socket as the installed client does (`marvixshop-upgrade install`). Checks
# that the socket listens after installation; that the service's sandbox
# scores at most 5.0 in `systemd-analyze security`; that packages the
# service may not install are refused with their reasons (the installed
# version again, another publisher, a changed byte), also while twenty idle
# connections wait; that a newer signed build is installed with apt-get
# through socket activation, with progress, as root, on behalf of the user
# the journal names, its signature checked as the user nobody; that the same
# package is refused afterwards; that an installation killed in the middle
# of its maintainer script is finished by the next service process, both
# when the client asks again for the outcome and when it is gone and only
# the next newer package comes; that a stop during an installation lets it
# end and tells the client; that both sockets listen after the upgrades and a
# pin stays; and that the purge takes the service's state. Run as root. Not
# a CTest test: it boots a system.
#
#   upgrade_service_test.sh ROOT STATE PACKAGE.deb
#
# ROOT and STATE as in container_lib.sh. The newer builds are PACKAGE.deb
# with its version raised by ".1" to ".5" (dpkg-deb); those of ".2", ".3"
# and ".5" wait in their maintainer script the first time they configure.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/container_lib.sh"
as_shop() { inside runuser -u shop -- "$@"; }
listens() { inside systemctl is-active --quiet "marvixshop-$1.socket" && inside test -S "/run/marvixshop/$1.sock"; }
installed() { inside dpkg-query -W -f '${Version}' marvixshop; }
status() { inside dpkg-query -W -f '${Status}' marvixshop; }
journal() { inside journalctl -u marvixshop-upgrade.service --no-pager -o cat; }
marks=/var/lib/marvix-units/postinst-waited
# Waits up to 90 s for marvixshop's maintainer script to be configuring it.
waitConfiguring() {
    for _ in $(seq 900); do
        [ "$(status)" = "install ok half-configured" ] && return 0
        sleep 0.1
    done
    return 1
}
# Hands /home/shop/NAME.exe to the service in the background, as the user;
# its output goes to $work/NAME.out, its exit status to $work/NAME.status,
# and its process id (inside the booted system) to /home/shop/NAME.pid.
handOver() {
    (
        as_shop sh -c "echo \$\$ > /home/shop/$1.pid; exec /usr/bin/marvixshop-upgrade install /home/shop/$1.exe" \
            >"$work/$1.out" 2>&1
        echo $? >"$work/$1.status"
    ) &
}
waitHandOver() { # NAME SECONDS
    for _ in $(seq $(($2 * 10))); do
        [ -e "$work/$1.status" ] && return 0
        sleep 0.1
    done
    return 1
}

step "the publisher: a root, a signer, the builds signed"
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
makeBuild "$version.2" "$work/v2.deb" "$marks-2"
makeBuild "$version.3" "$work/v3.deb" "$marks-3"
makeBuild "$version.4" "$work/v4.deb"
makeBuild "$version.5" "$work/v5.deb" "$marks-5" 15
sign() { openssl cms -sign -nodetach -binary -outform DER -md sha256 -signer "$2" -inkey "$3" \
    -in "$1" -out "$4"; }
sign "$deb" "$work/signer.pem" "$work/signer.key" "$work/same.exe"
sign "$work/next.deb" "$work/other.pem" "$work/other.key" "$work/other.exe"
# Each package signed later than the one before it.
for p in next v2 v3 v4 v5; do
    sleep 1
    sign "$work/$p.deb" "$work/signer.pem" "$work/signer.key" "$work/$p.exe"
done
cp "$work/next.exe" "$work/changed.exe"
printf '\x00' | dd of="$work/changed.exe" bs=1 seek=$(($(stat -c %s "$work/next.exe") - 300)) \
    conv=notrunc 2>/dev/null
bootWithPackage

step "install $version, the publisher's roots, a user without rights"
inside dpkg --purge marvixshop >/dev/null 2>&1 # what an earlier run left
inside sh -c "rm -f $marks-*"
inside dpkg -i /var/lib/marvix-units/first.deb >/dev/null || fail "installation"
listens upgrade || fail "the installation socket does not listen after installation"
cp "$work/root.pem" "$root/etc/marvixshop/publisher-roots.pem"
inside sed -i -e 's/^;upgradePublisher=.*/upgradePublisher=Marvix Ltd/' \
    -e 's|^;trustedCertificates=.*|trustedCertificates=/etc/marvixshop/publisher-roots.pem|' \
    /etc/marvixshop/service.ini
inside id shop >/dev/null 2>&1 || inside useradd -m shop
for p in same other changed next v2 v3 v4 v5; do
    cp "$work/$p.exe" "$root/home/shop/$p.exe"
    inside chown shop: "/home/shop/$p.exe"
done
inside sh -c "echo '10.0.0.3 shop.example # marvixshop' >> /etc/hosts"

step "systemd-analyze security"
score=$(inside systemd-analyze security --no-pager marvixshop-upgrade.service | tail -n 1)
echo "$score"
echo "$score" | awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9]+\.[0-9]$/) exit !($i <= 5.0); exit 1 }' ||
    fail "the service's exposure is above 5.0"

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
[ "$(installed)" = "$version" ] || fail "changed by a refusal"

step "twenty idle connections do not hold up a request"
out=$(as_shop python3 -c '
import socket, subprocess, time
idle = [socket.socket(socket.AF_UNIX) for _ in range(20)]
for s in idle:
    s.connect("/run/marvixshop/upgrade.sock")
start = time.monotonic()
run = subprocess.run(["/usr/bin/marvixshop-upgrade", "install", "/home/shop/same.exe"],
                     capture_output=True, text=True)
print("%d %.2f %s" % (run.returncode, time.monotonic() - start, run.stdout.strip()))
' 2>&1)
echo "$out"
case "$out" in
1\ [01].*"version not newer"*) ;;
*) fail "not answered within 2 s while idle connections wait" ;;
esac

step "the newer build, installed for the user by the service"
SECONDS=0
out=$(as_shop /usr/bin/marvixshop-upgrade install /home/shop/next.exe 2>&1)
status=$?
echo "$out" | tail -n 4
echo "exit $status after ${SECONDS}s"
[ "$status" = 0 ] || fail "not installed"
echo "$out" | grep -Eq '^progress [1-9][0-9]?%$' || fail "no progress between 0 and 100"
[ "$(installed)" = "$version.1" ] || fail "not upgraded"
journal >"$work/journal"
grep -q "request from user shop (uid [0-9]*).*: installed $version.1" "$work/journal" ||
    fail "the journal does not name the user and the outcome"
grep "request from user shop" "$work/journal" | tail -n 1
grep -q "signature check as nobody" "$work/journal" || fail "the signature check is not run as nobody"
grep "signature check (process" "$work/journal" | tail -n 1
listens upgrade || fail "the installation socket does not listen after the upgrade"
listens hosts || fail "the hosts socket does not listen after the upgrade"
[ "$(inside grep -c '# marvixshop$' /etc/hosts)" = 1 ] || fail "the upgrade unpinned the shop"
inside sh -c 'test -d /var/lib/marvixshop/upgrade && test -z "$(ls -A /var/lib/marvixshop/upgrade)"' ||
    fail "copies left in /var/lib/marvixshop/upgrade, or no such folder"

step "the same package again"
refused next.exe "package already run"

step "killed in the maintainer script; the client asks again and learns the outcome"
handOver v2
waitConfiguring || fail "$version.2 never came to its maintainer script"
inside systemctl kill -s KILL marvixshop-upgrade.service
echo "killed while marvixshop was: $(status)"
waitHandOver v2 120 || fail "the client did not end"
cat "$work/v2.out" | tail -n 2
echo "exit $(cat "$work/v2.status" 2>/dev/null)"
[ "$(cat "$work/v2.status" 2>/dev/null)" = 0 ] || fail "the client was not told it installed"
grep -q "^installed $version.2 (after an interruption)$" "$work/v2.out" ||
    fail "the client was not told of the interruption and its outcome"
[ "$(status) $(installed)" = "install ok installed $version.2" ] || fail "dpkg: $(status) $(installed)"

step "killed in the maintainer script with nobody asking; the next newer package installs"
handOver v3
waitConfiguring || fail "$version.3 never came to its maintainer script"
inside kill -KILL "$(inside cat /home/shop/v3.pid)"
inside systemctl kill -s KILL marvixshop-upgrade.service
waitHandOver v3 20
echo "left by the kill: marvixshop $(status) $(installed); in /var/lib/marvixshop/upgrade:" \
    "$(inside ls -A /var/lib/marvixshop/upgrade | tr '\n' ' ')"
[ "$(status)" = "install ok half-configured" ] || fail "the kill left marvixshop $(status)"
out=$(as_shop /usr/bin/marvixshop-upgrade install /home/shop/v4.exe 2>&1)
status=$?
echo "$out" | tail -n 1
echo "exit $status"
[ "$status" = 0 ] || fail "the next newer package was not installed"
[ "$(status) $(installed)" = "install ok installed $version.4" ] || fail "dpkg: $(status) $(installed)"
journal >"$work/journal"
grep -E "removed [0-9]+ file\(s\) an earlier run left|an installation was interrupted|after the repair|the interrupted installation" \
    "$work/journal" | tail -n 4
grep -q "an installation was interrupted: marvixshop is half-configured at $version.3" "$work/journal" ||
    fail "the repair is not in the journal"
grep -q "the interrupted installation of $version.3: installed" "$work/journal" ||
    fail "the interrupted installation was not settled"
grep -q "removed [0-9]* file(s) an earlier run left" "$work/journal" ||
    fail "what the killed process left was not removed"

step "stopped during the maintainer script: the installation ends, and the client is told"
handOver v5
waitConfiguring || fail "$version.5 never came to its maintainer script"
SECONDS=0
inside systemctl stop marvixshop-upgrade.service
echo "the stop took ${SECONDS}s"
waitHandOver v5 30 || fail "the client did not end"
tail -n 1 "$work/v5.out"
[ "$(cat "$work/v5.status" 2>/dev/null)" = 0 ] || fail "the client was not told it installed"
grep -q "^installed $version.5$" "$work/v5.out" || fail "the client was not told the outcome directly"
[ "$(status) $(installed)" = "install ok installed $version.5" ] || fail "dpkg: $(status) $(installed)"
listens upgrade || fail "the installation socket does not listen after the stop"
listens hosts || fail "the hosts socket does not listen after the upgrades"
[ "$(inside grep -c '# marvixshop$' /etc/hosts)" = 1 ] || fail "the upgrades unpinned the shop"

step "purge"
inside dpkg --purge marvixshop >/dev/null || fail "purge"
inside test -e /var/lib/marvixshop && fail "the service's state is left after the purge"
inside test -e /run/marvixshop/upgrade.sock && fail "the socket is left after the purge"
inside sh -c "rm -f $marks-*"

finish "upgrade service"
