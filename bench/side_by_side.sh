#!/usr/bin/env bash
# The encoder and the picture preparation side by side with their peers, on
# the same content, in one run, interleaved (ours, peer, ours, peer, ...), so
# that a busy machine slows both alike:
#   - receiptline 4.0.4 (npm, installed into build/bench-peers, never into
#     the tree), in-process, on the 25-row and 1000-row receipts of
#     bench/receipt_bench.cpp (bench/peers/receiptline.js), against parse +
#     encode alone and against a print job's whole encoding (BM_EncodeJob/58:
#     the settings, parse, encode, the copy with its number; 58 mm paper, as
#     receiptline's 32 characters);
#   - Pillow (Debian's python3-pil) on the pictures of bench/image_bench.cpp
#     (bench/peers/pillow.py);
#   - with --client, also the client's memory and the printInvoice round
#     trip (bench/shell_figures.sh).
# Ratios are of CPU time per call (the peer's divided by ours), medians over
# the rounds; wall times are printed beside them.
# Usage: bench/side_by_side.sh [--rounds N] [--client]   (after a build into build/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=3
client=0
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) rounds=$2; shift ;;
    --client) client=1 ;;
    *) echo "usage: $0 [--rounds N] [--client]" >&2; exit 2 ;;
    esac
    shift
done

for program in build/bench_receipt build/bench_image; do
    [ -x "$program" ] || { echo "$program missing: build first (ninja -C build bench_receipt bench_image)" >&2; exit 1; }
done
peers=build/bench-peers
if [ ! -d "$peers/node_modules/receiptline" ]; then
    echo "installing receiptline 4.0.4 into $peers" >&2
    npm install --silent --prefix "$peers" receiptline@4.0.4 >&2
fi
# Pillow is Debian's: the system interpreter, not one a version manager put first.
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || {
    echo "Pillow missing: apt-get install python3-pil" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MARVIX_BENCH_PICTURES="$work/pictures"
mkdir -p "$MARVIX_BENCH_PICTURES"
build/bench_image --benchmark_filter='BM_DecodeImage/0' --benchmark_min_time=0.01 > /dev/null

for round in $(seq "$rounds"); do
    echo "round $round of $rounds" >&2
    build/bench_receipt --benchmark_filter='BM_ParseAndEncodeReceipt|BM_EncodeJob/58|BM_DitherAndEncodeImage' \
        --benchmark_format=json > "$work/receipt.$round.json"
    node bench/peers/receiptline.js "$peers/node_modules" > "$work/receiptline.$round.jsonl"
    build/bench_image --benchmark_filter='BM_PrepareImage' --benchmark_format=json \
        > "$work/image.$round.json"
    "$python" bench/peers/pillow.py "$MARVIX_BENCH_PICTURES" > "$work/pillow.$round.jsonl"
done

"$python" - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])

def ours(kind, name):
    cpu, wall = [], []
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{kind}.{r}.json"))["benchmarks"]:
            if b["name"] == name:
                scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
                cpu.append(b["cpu_time"] * scale)
                wall.append(b["real_time"] * scale)
    return statistics.median(cpu), statistics.median(wall)

def peer(kind, key, value):
    cpu, wall = [], []
    for r in range(1, rounds + 1):
        for line in open(f"{work}/{kind}.{r}.jsonl"):
            d = json.loads(line)
            if d.get(key) == value:
                cpu.append(d["median_cpu_us"])
                wall.append(d["median_wall_us"])
    return statistics.median(cpu), statistics.median(wall)

rows = [
    ("parse + encode, 25-row receipt", ours("receipt", "BM_ParseAndEncodeReceipt/25"),
     "receiptline 4.0.4", peer("receiptline", "rows", 25), ">= 50x"),
    ("a print job's encoding, 25 rows", ours("receipt", "BM_EncodeJob/58"),
     "receiptline 4.0.4", peer("receiptline", "rows", 25), ">= 50x"),
    ("parse + encode, 1000 rows", ours("receipt", "BM_ParseAndEncodeReceipt/1000"),
     "receiptline 4.0.4", peer("receiptline", "rows", 1000), ">= 50x"),
    ("dither + 24-dot packing, 384 x 384", ours("receipt", "BM_DitherAndEncodeImage"),
     "Pillow convert('1') alone", peer("pillow", "name", "convert1_384"), "> 1x"),
    ("decode + resize + dither, 384 x 384 PNG", ours("image", "BM_PrepareImage/0"),
     "Pillow", peer("pillow", "name", "prepare_png384"), "> 1x"),
    ("decode + resize + dither, 1200 x 800 PNG -> 384", ours("image", "BM_PrepareImage/2"),
     "Pillow", peer("pillow", "name", "prepare_png"), "> 1x"),
    ("decode + resize + dither, 1200 x 800 JPEG -> 384", ours("image", "BM_PrepareImage/1"),
     "Pillow", peer("pillow", "name", "prepare_jpeg"), "> 1x"),
]
def us(v):
    return f"{v / 1000:.2f} ms" if v >= 1000 else f"{v:.1f} us"
print(f"medians of {rounds} interleaved rounds; CPU time per call (wall time in brackets)")
print(f"| measure | ours | peer | peer's time | ratio (peer / ours) | aim |")
print(f"|---|---|---|---|---|---|")
for name, (oc, ow), who, (pc, pw), aim in rows:
    print(f"| {name} | {us(oc)} ({us(ow)}) | {who} | {us(pc)} ({us(pw)}) | {pc / oc:.1f}x | {aim} |")
PY

if [ "$client" = 1 ]; then
    echo
    bench/shell_figures.sh
fi
