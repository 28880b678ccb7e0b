#!/usr/bin/env bash
# Figures of the running client, measured in the real host and WebKit (under
# Xvfb when there is no display):
#  1. resident memory of the host and of WebKit's processes once the
#     demonstration page has loaded;
#  2. the round trip of a synchronous `app` call timed inside the page with
#     performance.now(): printInvoice through the mailbox (host decodes the
#     block and queues the job, printer /dev/null) against getSoftInfo,
#     answered in the web process.
# Usage: bench/shell_figures.sh  (after a build into build/)
set -euo pipefail
self=$(readlink -f "$0")
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
memory() {
    sleep 8 # the demonstration page, its image and first receipt are done by then
    local host=$1 total=0
    printf '%-22s %8s\n' process "RSS (MB)"
    for pid in $host $(pgrep -P "$host"); do
        local kb; kb=$(rss "$pid")
        total=$((total + kb))
        printf '%-22s %8.1f\n' "$(cat /proc/$pid/comm)" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
    done
    printf '%-22s %8.1f\n' total "$(awk -v k="$total" 'BEGIN { print k / 1024 }')"
}
waitReport() {
    for _ in $(seq 600); do
        grep -q 'GET /report?' "$MARVIX_FIGURES_WORK/http.log" && break
        sleep 0.1
    done
}

# Helpers run inside the Xvfb session: "--memory PID", "--wait-report PID".
case "${1:-}" in
--memory) memory "$2"; exit 0 ;;
--wait-report) waitReport; exit 0 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/app/log" "$work/runtime" "$work/data" "$work/cache" "$work/pages"
chmod 700 "$work/runtime"
printf '[addFirewall]\nisAdd=1\n' > "$work/app/ordex.ini"
cp "$root"/demo/* "$root"/bench/pages/roundtrip.html "$work/pages/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/pages" > "$work/http.log" 2>&1 &
sleep 0.5
export MARVIX_FIGURES_WORK="$work"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"

run() { # page, then a command run while the client shows it
    local page=$1; shift
    local wrap=()
    [ -n "${DISPLAY:-}" ] || wrap=(xvfb-run -a -s "-screen 0 1920x1080x24")
    "${wrap[@]}" bash -c '
        "$1" --app-dir="$2" --start-url="$3" --printer=/dev/null --landline=sim:"$4" &
        pid=$!
        shift 4
        "$@" "$pid"
        kill -TERM "$pid"; wait "$pid"' bash "$root/build/marvixshop" "$work/app" \
        "http://127.0.0.1:$port/$page" "$work/box.sock" "$@"
}

echo "== resident memory after the demonstration page loaded"
run index.html "$self" --memory
echo
echo "== round trip of a synchronous app call, timed in the page (microseconds)"
run roundtrip.html "$self" --wait-report
python3 - "$work/http.log" <<'PY'
import json, re, sys, urllib.parse
for line in open(sys.argv[1]):
    m = re.search(r'GET /report\?(\S+)', line)
    if m:
        r = json.loads(urllib.parse.unquote(m.group(1)))
        print("clock resolution in the page: %.0f us; %d batches of %d calls, mean per call of each batch"
              % (r["clockResolutionUs"], r["batches"], r["perBatch"]))
        for k, label in (("mailbox", "printInvoice through the mailbox"), ("local", "getSoftInfo in the web process")):
            print("%-36s median %7.1f   p99 %7.1f" % (label, r[k]["median"], r[k]["p99"]))
PY
