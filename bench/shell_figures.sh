#!/usr/bin/env bash
# Figures of the running client, measured in the real host and WebKit (under
# Xvfb when there is no display):
#  1. memory of the host and of WebKit's processes once the demonstration
#     page has loaded: PSS (proportional set size, shared pages divided
#     among the processes that share them, so the sum is what the client
#     costs) from /proc/PID/smaps_rollup, and RSS beside it;
#  2. the round trip of a synchronous `app` call timed inside the page with
#     performance.now(): printInvoice through the mailbox (host decodes the
#     block and queues the job, printer /dev/null) against getSoftInfo,
#     answered in the web process.
# Usage: bench/shell_figures.sh  (after a build into build/)
set -euo pipefail
self=$(readlink -f "$0")
# Fields of /proc/PID/smaps_rollup, in kB.
field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
memory() {
    sleep "${MARVIX_FIGURES_SETTLE:-8}" # the demonstration page, its image and first receipt are done by then
    local host=$1 pss=0 private=0 anon=0 rss=0
    # PSS divides a shared page among all processes that map it, other
    # clients' WebKit processes on the machine included; "private" (pages no
    # other process maps) and "anon" (heap, JavaScript, caches) do not depend
    # on them.
    echo "other WebKit processes on this machine: $(($(pgrep -c WebKitWebProces || true) - 1))"
    printf '%-16s %9s %12s %9s %9s\n' process "PSS (MB)" "private (MB)" "anon (MB)" "RSS (MB)"
    for pid in $host $(pgrep -P "$host"); do
        local p v a r
        p=$(field "$pid" Pss)
        v=$(($(field "$pid" Private_Clean) + $(field "$pid" Private_Dirty)))
        a=$(field "$pid" Pss_Anon)
        r=$(field "$pid" Rss)
        pss=$((pss + p)) private=$((private + v)) anon=$((anon + a)) rss=$((rss + r))
        printf '%-16s %9s %12s %9s %9s\n' "$(cat /proc/$pid/comm)" "$(mb "$p")" "$(mb "$v")" \
            "$(mb "$a")" "$(mb "$r")"
    done
    printf '%-16s %9s %12s %9s %9s\n' total "$(mb "$pss")" "$(mb "$private")" "$(mb "$anon")" \
        "$(mb "$rss")"
    python3 "$(dirname "$self")/client_memory.py" $host $(pgrep -P "$host") || true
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

echo "== memory after the demonstration page loaded"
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
        for k, label in (("mailbox", "printInvoice through the mailbox"),
                         ("screens", "getScreenCount through the mailbox"),
                         ("local", "getSoftInfo in the web process")):
            if k not in r:
                continue
            print("%-38s median %7.1f   p99 %7.1f" % (label, r[k]["median"], r[k]["p99"]))
PY
