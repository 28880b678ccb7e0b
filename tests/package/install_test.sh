#!/usr/bin/env bash
# Installs the Debian package on this system, uses it as the shop's user
# would, upgrades it, removes and purges it, and checks that nothing of it is
# left. It changes the system (packages, a user, /etc/hosts): run it as root
# in a throwaway Debian 12 system, for example a chroot made with debootstrap
# (see tests/package/chroot_test.sh). Not a CTest test for that reason.
#
#   install_test.sh PACKAGE.deb RESULTS_DIR
#
# The installed client runs as the unprivileged user "counter" under Xvfb on
# a page from a local server, with everything it needs in the installed
# settings (/etc/marvixshop/service.ini): the start page, a FIFO as printer,
# the loopback channel-list service. The hosts service runs as systemd would
# run it, through socket activation (systemd-socket-activate, the command
# lines taken from the installed units), since a chroot has no systemd.
set -uo pipefail
deb=$(readlink -f "$1")
results=$(mkdir -p "$2" && cd "$2" && pwd)
work=$(mktemp -d /var/tmp/marvix-install.XXXXXX)
chmod 755 "$work"
failures=0
fail() { echo "FAIL: $*" | tee -a "$results/failures.txt"; failures=$((failures + 1)); }
step() { echo; echo "== $*"; }
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap cleanup EXIT
: >"$results/failures.txt"
export DEBIAN_FRONTEND=noninteractive

# Paths that change on any system by themselves or hold no trace of a package.
volatile='^/(proc|sys|dev|run|tmp|var/tmp|var/cache|var/log|var/lib/apt|var/lib/dpkg|home/counter|root)(/|$)'
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /var/tmp -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
        -o -path /var/lib/dpkg -o -path /home/counter -o -path /root \) -prune -o -print |
        grep -Ev "$volatile" | sort >"$1"
}

step "the package's dependencies and the test's tools"
deps=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
recs=$(dpkg-deb -f "$deb" Recommends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
apt-get update >/dev/null
t0=$(date +%s)
apt-get install -y --no-install-recommends $deps $recs xvfb xauth x11-utils xdotool imagemagick \
    python3 systemd fonts-wqy-microhei >"$work/apt-deps.log" 2>&1 || {
    tail -20 "$work/apt-deps.log"
    fail "dependencies could not be installed"
    exit 1
}
echo "dependencies installed in $(($(date +%s) - t0)) s"
userdel -r counter >/dev/null 2>&1
useradd -m -s /bin/bash counter
uid=$(id -u counter)
cp /etc/hosts "$work/hosts.original"
# The service's domain looks up to an address that never answers (0.0.0.0
# is refused by ping without a packet), as where the shop's DNS gives an
# unreachable server: the hosts service then pins the answering alternative.
echo "0.0.0.0 shop.marvix.test" >>/etc/hosts
cp /etc/hosts "$work/hosts.before"
snapshot "$work/before.txt"

step "install: apt-get install ./$(basename "$deb")"
apt-get install -y "$deb" >"$work/apt-install.log" 2>&1 || fail "apt-get install"
grep -E "^(Setting up|Unpacking) " "$work/apt-install.log"
newly=$(grep -c "^Setting up " "$work/apt-install.log")
[ "$newly" = 1 ] || fail "the install set up $newly packages, expected only marvixshop"
snapshot "$work/installed.txt"
comm -13 "$work/before.txt" "$work/installed.txt" >"$results/added-by-install.txt"
dpkg -L marvixshop | sort >"$work/dpkg-L.txt"
echo "installed files and folders: $(wc -l <"$results/added-by-install.txt") new paths"
for f in /usr/bin/marvixshop /usr/lib/marvixshop/webext/libmarvixshop-webext.so \
         /etc/marvixshop/service.ini /lib/udev/rules.d/70-marvixshop.rules \
         /lib/systemd/system/marvixshop-hosts.socket; do
    [ -e "$f" ] || fail "$f missing after installation"
done
[ -L /etc/systemd/system/sockets.target.wants/marvixshop-hosts.socket ] ||
    fail "the hosts socket is not enabled"
for tool in /usr/bin/marvixshop*; do
    echo "$("$tool" --version)"
done

step "settings: the page, the printer FIFO and the channel service in /etc/marvixshop/service.ini"
port=18000
key=0123456789abcdef0123456789abcdef
fifo=/var/tmp/marvix-printer.fifo
rm -f "$fifo"
mkfifo "$fifo"
chown counter "$fifo"
python3 - "$port" "$key" <<'EOF' >>/etc/marvixshop/service.ini
import sys
port, key = sys.argv[1], sys.argv[2]
# Appended sections come after the package's commented ones; the first line
# of a key counts, and the package's own lines are all comments.
print(f"""
[Service]
startUrl=http://127.0.0.1:{port}/index.html
channelService=http://127.0.0.1:{port}
[Printing]
device=/var/tmp/marvix-printer.fifo""")
EOF
# The key goes where the installed settings point, readable by root alone.
install -m 600 /dev/null /etc/marvixshop/channel.key
printf '%s\n' "$key" >/etc/marvixshop/channel.key
cat >"$work/server.py" <<'EOF'
# The shop's page and the channel-list service, on the loopback only.
import base64, http.server, json, sys, time
port, key, log = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>install test</title></head>
<body style="font-family:sans-serif"><h1>安装测试 install test</h1><p id="r">...</p>
<script>
function printInvoiceFeedBack(order, code) {
  document.getElementById('r').textContent += ' feedback ' + order + '=' + code;
}
var ok = app.printInvoice('INST1', '<!--table "middle dwh">安装测试</table-->' +
    '<!--table "middle">receipt from the installed client</table--><!--table "br"></table-->', 1);
document.getElementById('r').textContent = 'printInvoice -> ' + ok;
// Each load of the page tells the server, so a reload shows even when the
// page itself comes from the cache.
fetch('/loaded?' + Date.now(), {cache: 'no-store'});
// An uncaught exception: the web process writes it to the crash log, in the
// user's folder the host handed it.
setTimeout(function () { throw new Error('install test: uncaught in the page'); }, 100);
</script></body></html>"""
CHANNELS = json.dumps([{"domain": "shop.marvix.test", "ip": "127.0.0.1"}]).encode()
DATA = base64.b64encode(bytes(b ^ key[i % 32] for i, b in enumerate(CHANNELS))).decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/home/index/getAllChannelByAppId"):
            # A service some way off: the page has loaded before the pin is
            # made, so going home shows as a second load.
            time.sleep(3)
            body, kind = json.dumps({"code": 100, "data": DATA}).encode(), "application/json"
        elif self.path == "/index.html":
            body, kind = PAGE.encode(), "text/html; charset=utf-8"
        elif self.path.startswith("/loaded?"):
            body, kind = b"", "text/plain"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
EOF
: >"$work/requests.log"
python3 "$work/server.py" "$port" "$key" "$work/requests.log" &
pids+=($!)
sleep 1

step "the privileged part: the hosts socket, activated as systemd does it"
# The value of a unit's setting; an Exec line without its prefixes ("-" and the like).
unit_value() { sed -n "s/^$2=[-@:+!]*//p" "/lib/systemd/system/$1"; }
socket_path=$(unit_value marvixshop-hosts.socket ListenStream)
mkdir -p "$(dirname "$socket_path")"
chmod 755 "$(dirname "$socket_path")"
$(unit_value marvixshop-hosts.socket ExecStartPre) || fail "the socket's ExecStartPre"
# SocketMode=0666: every local user may ask.
systemd-socket-activate -l "$socket_path" $(unit_value marvixshop-hosts.service ExecStart) \
    2>"$results/hosts-service.journal" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket_path" ] && break; sleep 0.1; done
[ -S "$socket_path" ] || fail "no hosts socket at $socket_path"
# What systemd does with SocketMode=: every local user may ask.
chmod "$(unit_value marvixshop-hosts.socket SocketMode)" "$socket_path"
runuser -u counter -- test -w /etc/hosts && fail "the user may write /etc/hosts: the test proves nothing"

step "the installed client as the user counter, under Xvfb"
display=:$((20 + RANDOM % 70))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
sleep 1
# The printer: a reader that holds the FIFO open for the whole run, as a
# device stays open to writers.
(exec 3<>"$fifo" && exec cat <&3 >"$results/printer.bin") &
pids+=($!)
mkdir -p "/run/user/$uid"
chown counter "/run/user/$uid"
chmod 700 "/run/user/$uid"
state=/home/counter/.local/state/marvixshop
runuser -u counter -- env -i HOME=/home/counter USER=counter PATH=/usr/bin:/bin \
    DISPLAY="$display" XDG_RUNTIME_DIR="/run/user/$uid" LANG=C.UTF-8 \
    marvixshop >"$results/client.stderr" 2>&1 &
client=$!
pids+=($client)
window=""
for _ in $(seq 100); do
    window=$(DISPLAY=$display xdotool search --name '^Marvix发单商户端 \(版本' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || fail "no client window"
for _ in $(seq 150); do
    grep -q "127.0.0.1 shop.marvix.test # marvixshop" /etc/hosts &&
        [ "$(grep -c '^/loaded?' "$work/requests.log")" -ge 2 ] && break
    sleep 0.2
done
sleep 2
DISPLAY=$display import -window root "$results/installed-client.png"
DISPLAY=$display xprop -id "$window" WM_NAME WM_CLASS >"$results/window.txt"
DISPLAY=$display xprop -id "$window" _NET_WM_ICON | head -2 >>"$results/window.txt"
cat "$results/window.txt"
grep -q "Icon (" "$results/window.txt" || fail "the window has no icon"
grep -q 'WM_NAME.*Marvix发单商户端 (版本' "$results/window.txt" || fail "window title"

echo "--- page requests:"
cat "$work/requests.log"
[ "$(grep -c '^/loaded?' "$work/requests.log")" -ge 2 ] ||
    fail "the page was not loaded again after the pinning (CMD_GO_HOME)"
echo "--- /etc/hosts:"
cat /etc/hosts
grep -qx "127.0.0.1 shop.marvix.test # marvixshop" /etc/hosts ||
    fail "the hosts service did not pin the domain"
echo "--- the hosts service's journal:"
cat "$results/hosts-service.journal"
grep -q "request from user $uid" "$results/hosts-service.journal" ||
    fail "the request did not come from the user's client"

step "the user's folder and its logs"
ls -la "$state" "$state/log"
[ "$(stat -c %a "$state/log")" = 700 ] || fail "log folder mode $(stat -c %a "$state/log")"
[ "$(stat -c %U "$state/log")" = counter ] || fail "log folder owner"
for f in "$state"/log/*.txt; do
    echo "--- $f"
    iconv -f UTF-16LE -t UTF-8 "$f" | tee -a "$results/client-logs.txt"
done
grep -q "install test: uncaught in the page" "$results/client-logs.txt" ||
    fail "no crash log line from the web process in the user's folder"
grep -Eq "write open fail|open file fail|not writable" "$results/client-logs.txt" &&
    fail "the client logged hosts file failures"
[ -f "$state/ordex.ini" ] || fail "no ordex.ini in the user's folder"
[ ! -e /usr/lib/marvixshop/log ] && [ ! -e /usr/lib/marvixshop/ordex.ini ] ||
    fail "the client wrote into the program folder"

# Closing as the session's end does: SIGTERM to the client itself (the
# window's process; $client is runuser around it).
client_pid=$(DISPLAY=$display xdotool getwindowpid "$window")
[ "$(stat -c %U "/proc/$client_pid")" = counter ] || fail "the client does not run as counter"
kill -TERM "$client_pid"
wait "$client"
status=$?
[ "$status" = 0 ] || fail "the client ended with status $status after SIGTERM"
sleep 1
echo "--- printer: $(stat -c %s "$results/printer.bin") bytes"
od -A d -c "$results/printer.bin" | head -5
[ "$(head -c 2 "$results/printer.bin" | od -A n -t x1 | tr -d ' ')" = 1b40 ] ||
    fail "the FIFO printer got no receipt (ESC @ first)"
receipts=$(grep -ao "receipt from the installed client" "$results/printer.bin" | wc -l)
loads=$(grep -c '^/loaded?' "$work/requests.log")
echo "receipts printed: $receipts, page loads: $loads"
[ "$receipts" -ge 1 ] && [ "$receipts" = "$loads" ] ||
    fail "each load of the page prints one receipt: $receipts receipts for $loads loads"

step "stopping the hosts socket (ExecStopPost) takes the line out"
$(unit_value marvixshop-hosts.socket ExecStopPost) || fail "the socket's ExecStopPost"
cmp -s /etc/hosts "$work/hosts.before" || { diff "$work/hosts.before" /etc/hosts; fail "hosts file after stop"; }

step "upgrade to a newer version of the same package"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/marvixshop_next.deb" >/dev/null
cp /etc/marvixshop/service.ini "$work/service.ini.before-upgrade"
apt-get install -y "$work/marvixshop_next.deb" >"$work/apt-upgrade.log" 2>&1 || fail "upgrade"
grep -E "^(Preparing|Unpacking|Setting up) " "$work/apt-upgrade.log"
[ "$(dpkg-query -W -f='${Version}' marvixshop)" = "$version+next1" ] || fail "not upgraded"
cmp -s /etc/marvixshop/service.ini "$work/service.ini.before-upgrade" ||
    fail "the upgrade changed the shop's settings"
snapshot "$work/upgraded.txt"
diff "$work/installed.txt" "$work/upgraded.txt" >"$results/upgrade-diff.txt" ||
    fail "the upgrade left other files than the installation (see upgrade-diff.txt)"

step "remove"
apt-get remove -y marvixshop >"$work/apt-remove.log" 2>&1 || fail "remove"
snapshot "$work/removed.txt"
comm -13 "$work/before.txt" "$work/removed.txt" >"$results/left-after-remove.txt"
echo "left after remove (the settings file and the service's enabled state, until purge):"
cat "$results/left-after-remove.txt"
grep -Ev '^/etc/marvixshop(/service.ini)?$|^/etc/systemd/system/(sockets.target.wants(/marvixshop-hosts.socket)?|marvixshop-hosts.socket)$|^/var/lib/systemd/deb-systemd-helper-(enabled|masked)(/sockets.target.wants)?(/marvixshop-hosts.socket(.dsh-also)?)?$' \
    "$results/left-after-remove.txt" >"$work/unexpected-remove.txt" &&
    { cat "$work/unexpected-remove.txt"; fail "remove left unexpected files"; }
cmp -s /etc/hosts "$work/hosts.before" || fail "hosts file after remove"

step "purge"
apt-get purge -y marvixshop >"$work/apt-purge.log" 2>&1 || fail "purge"
snapshot "$work/purged.txt"
if diff "$work/before.txt" "$work/purged.txt" >"$results/purge-diff.txt"; then
    echo "purge: the file list is exactly the one before installation"
else
    cat "$results/purge-diff.txt"
    fail "purge left or took files (see purge-diff.txt)"
fi
[ ! -e /etc/marvixshop ] || fail "/etc/marvixshop remains after purge"
dpkg -s marvixshop >/dev/null 2>&1 && fail "dpkg still knows marvixshop"
echo "the user's own folder stays (user data): $(find /home/counter/.local/state/marvixshop | wc -l) entries"
cp "$work/hosts.original" /etc/hosts

echo
if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install test passed"
