#!/usr/bin/env bash
# Figures of the running client, measured in the real host and WebKit (under
# Xvfb when there is no display):
#  1. memory of the host and of WebKit's processes once the demonstration
#     page has loaded: PSS (proportional set size, shared pages divided
#     among the processes that share them, so the sum is what the client
#     costs) from /proc/PID/smaps_rollup, and RSS beside it;
#  2. `app` calls timed inside the page with performance.now()
#     (bench/pages/roundtrip.html): getSoftInfo, answered in the web process;
#     getScreenCount, answered from the monitors the host publishes; and
#     printInvoice, whose block goes to the host without the page waiting
#     for it (printer /dev/null): in bursts with the host idle (what the page
#     sees), and sustained (the host's pace, once the connection is full).
#     That page is served cross-origin isolated, for a 20 us clock.
# Usage: bench/shell_figures.sh [--calls]  (after a build into build/; --calls:
# the calls only, without the memory)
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
memoryToo=1
[ "${1:-}" = --calls ] && memoryToo=0
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/app/log" "$work/runtime" "$work/data" "$work/cache" "$work/pages"
chmod 700 "$work/runtime"
printf '[addFirewall]\nisAdd=1\n' > "$work/app/ordex.ini"
cp "$root"/demo/* "$root"/bench/pages/roundtrip.html "$work/pages/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A plain file server; the round-trip page is sent cross-origin isolated
# (COOP and COEP), which is what gives its clock 20 us instead of 1 ms.
python3 - "$port" "$work/pages" > "$work/http.log" 2>&1 <<'PY' &
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if self.path.startswith("/roundtrip.html"):
            self.send_header("Cross-Origin-Opener-Policy", "same-origin")
            self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        super().end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
                                functools.partial(Handler, directory=sys.argv[2])).serve_forever()
PY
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

if [ "$memoryToo" = 1 ]; then
    echo "== memory after the demonstration page loaded"
    run index.html "$self" --memory
    echo
fi
echo "== app calls timed in the page (microseconds per call)"
run roundtrip.html "$self" --wait-report
python3 - "$work/http.log" <<'PY'
import json, re, sys, urllib.parse
for line in open(sys.argv[1]):
    m = re.search(r'GET /report\?(\S+)', line)
    if m:
        r = json.loads(urllib.parse.unquote(m.group(1)))
        print("clock resolution in the page: %.0f us (cross-origin isolated: %s); "
              "%d batches of %d calls, %d bursts of %d; mean per call of each batch"
              % (r["clockResolutionUs"], r["crossOriginIsolated"], r["batches"], r["perBatch"],
                 r["rounds"], r["burst"]))
        for k, label in (("printBurst", "printInvoice, bursts, host idle"),
                         ("screens", "getScreenCount"),
                         ("local", "getSoftInfo in the web process"),
                         ("printNothing", "printInvoice, empty template (no block)"),
                         ("printSustained", "printInvoice, sustained (host's pace)")):
            if k not in r:
                continue
            print("%-42s median %7.1f   p99 %7.1f   mean %7.1f"
                  % (label, r[k]["median"], r[k]["p99"], r[k]["mean"]))
        print("printInvoice calls %d, printInvoiceFeedBack calls %d" % (r["sent"], r["feedbacks"]))
PY
