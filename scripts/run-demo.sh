#!/usr/bin/env bash
# Sets everything up, builds, and starts the client on its bundled
# demonstration page (demo/), with a file as receipt printer and a simulated
# landline caller-ID box. Everything the demonstration writes stays in
# build/demo/; it changes nothing else on the machine (no firewall rule, no
# hosts entries, no network beyond this machine).
#
# With a display the client runs until its window is closed. Without one it
# runs under Xvfb for MARVIX_DEMO_SECONDS (default 20) seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/app/log" "$demo/runtime" "$demo/data" "$demo/cache"
chmod 700 "$demo/runtime"
printer="$demo/printer.bin"
: > "$printer"
box="$demo/landline.sock"
# The firewall exception counts as made: a demonstration changes no rules.
printf '[addFirewall]\nisAdd=1\n' > "$demo/app/ordex.ini"
printf '[Service]\n' > "$demo/app/service.ini"

# The page and its receipt image come from a server on this machine only.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/demo" > "$demo/http.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/index.html')" \
        2>/dev/null && break
    sleep 0.1
done

client=(build/marvixshop
    "--app-dir=$demo/app"
    "--start-url=http://127.0.0.1:$port/index.html"
    "--printer=$printer"
    "--landline=sim:$box")
export XDG_RUNTIME_DIR="$demo/runtime" XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache"

echo
echo "Starting the client on the demonstration page (http://127.0.0.1:$port/index.html)."
echo "Ring the simulated landline box from another terminal with:"
echo "  python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect(\"$box\"); s.sendall(b\"ring 13800138000\\n\"); print(s.recv(64).decode())'"
echo "and send a phone call with:"
echo "  python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"tel:13900139000\", (\"127.0.0.1\", 53526))'"
echo

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "${client[@]}" || true
else
    seconds=${MARVIX_DEMO_SECONDS:-20}
    echo "No display: running under Xvfb for $seconds seconds."
    xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
        "$@" & pid=$!
        sleep '"$seconds"'
        kill -TERM "$pid" 2>/dev/null
        wait "$pid"' bash "${client[@]}" || true
fi

bytes=$(stat -c %s "$printer")
echo
echo "The receipts the page printed went to $printer ($bytes bytes of ESC/POS)."
echo "Look at them with: od -A d -c '$printer' | less"
echo "Logs of the run: $demo/app/log/"
