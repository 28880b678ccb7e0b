#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with AddressSanitizer and UBSan, in
# build-fuzz/) and runs each one for SECONDS seconds, as many at a time as
# there are cores (MARVIX_FUZZ_JOBS):
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     # default: 60 seconds, every target
#
# TARGET is a name from fuzz/ without "_fuzzer.cpp" (template, hosts_file...).
# A run fails on any sanitizer report, crash, leak, an input slower than
# MARVIX_FUZZ_TIMEOUT seconds (default 10) or a process above
# MARVIX_FUZZ_RSS_MB megabytes (default 2048); the input that did it is left in
# build-fuzz/fuzz-artifacts/TARGET/. Inputs found on the way are kept in
# build-fuzz/fuzz-corpus/TARGET/ and reused by the next run; the seeds in
# fuzz/corpus/TARGET/ are never written to.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# clang and its fuzzer runtime are in the project's package list, like
# everything else the scripts need.
source scripts/packages.sh
marvix_install_packages

seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${MARVIX_FUZZ_BUILD:-build-fuzz}
timeout=${MARVIX_FUZZ_TIMEOUT:-10}
rss=${MARVIX_FUZZ_RSS_MB:-2048}

if [ ! -f "$build/build.ninja" ]; then
    launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DMARVIX_FUZZ=ON -DMARVIX_BUILD_SHELL=OFF "${launcher[@]}"
fi
cmake --build "$build" --target fuzz

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzzer.cpp; do
        name=$(basename "$source" _fuzzer.cpp)
        targets+=("$name")
    done
fi

# Scratch files of the targets (hosts files, images, INI files) go to memory
# when it can be had: the hosts rewrite syncs every file it writes.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

for name in "${targets[@]}"; do
    if [ ! -x "$build/fuzz_$name" ]; then
        echo "fuzz.sh: no target named $name" >&2
        exit 2
    fi
done

# fuzzOne NAME: runs one target; its summary line goes to
# fuzz-logs/NAME.result, and on failure the report to fuzz-logs/NAME.report.
fuzzOne() {
    local name=$1
    local program="$build/fuzz_$name"
    local corpus="$build/fuzz-corpus/$name"
    local artifacts="$build/fuzz-artifacts/$name/"
    local log="$build/fuzz-logs/$name.log"
    local result="$build/fuzz-logs/$name.result" report="$build/fuzz-logs/$name.report"
    rm -rf "$artifacts" "$result" "$report"
    mkdir -p "$corpus" "$artifacts"
    local args=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss"
        -malloc_limit_mb="$rss" -print_final_stats=1 -artifact_prefix="$artifacts")
    if [ -f "fuzz/$name.dict" ]; then
        args+=(-dict="fuzz/$name.dict")
    fi
    local start status=0 elapsed runs
    start=$(date +%s)
    "$program" "${args[@]}" "$corpus" "fuzz/corpus/$name" > "$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - start))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=${runs:-0}
    if [ "$status" -ne 0 ]; then
        printf '%-16s %12s runs %6s s  FAILED (status %s, log %s)\n' \
            "$name" "$runs" "$elapsed" "$status" "$log" > "$result"
        # The report itself: from its first line on, else the end of the log.
        {
            echo "== $name failed"
            local found
            found=$(awk '/==[0-9]+==ERROR|runtime error:|ALARM: working on the last Unit|fuzz target:|out-of-memory|ERROR: libFuzzer/ {p = 1} p && n++ < 40' "$log")
            if [ -n "$found" ]; then echo "$found"; else tail -n 40 "$log"; fi
            ls "$artifacts" | sed "s|^|    input kept: $artifacts|"
        } > "$report"
    else
        printf '%-16s %12s runs %6s s  ok\n' "$name" "$runs" "$elapsed" > "$result"
    fi
}

# The targets run side by side, one per core (MARVIX_FUZZ_JOBS): each is
# one process on one core, and each still gets its SECONDS.
parallel=${MARVIX_FUZZ_JOBS:-$(nproc)}
mkdir -p "$build/fuzz-logs"
echo "== ${#targets[@]} targets, $seconds s each, $parallel at a time"
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    fuzzOne "$name" &
done
wait || true

failed=()
for name in "${targets[@]}"; do
    if [ -f "$build/fuzz-logs/$name.report" ]; then
        cat "$build/fuzz-logs/$name.report"
        failed+=("$name")
    fi
done
echo
echo "Fuzz runs ($seconds s each):"
for name in "${targets[@]}"; do
    if [ -f "$build/fuzz-logs/$name.result" ]; then
        sed 's/^/  /' "$build/fuzz-logs/$name.result"
    else
        echo "  $name: no result (the run itself failed)"
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Failed: ${failed[*]}" >&2
    exit 1
fi
