#!/usr/bin/env bash
# Builds and runs the whole test suite under ThreadSanitizer (build-tsan/,
# without the GTK parts) and under AddressSanitizer with UBSan (build-asan/,
# browser tests included, under Xvfb when there is no display):
#
#   scripts/sanitize.sh [tsan] [asan]        # default: both
#
# Fails on any failed test and on any sanitizer report from any process the
# tests start (the host, its web processes, the tools): every report is
# written to a file of its own and printed at the end, so a report from a
# process whose exit no test looks at is not lost either. Extra ctest
# arguments can be given in MARVIX_CTEST_ARGS (for example "-R Logging").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh
marvix_install_packages

suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(tsan asan)

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)
read -r -a extra <<< "${MARVIX_CTEST_ARGS:-}"

# run SUITE BUILD_FOLDER: ctest with reports going to BUILD_FOLDER/sanitizer-reports/.
run() {
    local suite=$1 build=$2
    local reports="$root/$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # The installation service's signature check runs as the user nobody:
    # its reports must land here too.
    chmod 1777 "$reports"
    local status=0
    local ctest=(ctest --test-dir "$build" --output-on-failure -j "$jobs" "${extra[@]}")
    # The package check builds the Debian package of this build and reads its
    # file list and fields, nothing a sanitizer looks at; the ordinary suite
    # runs it (about 90 s of a core under AddressSanitizer).
    if [[ " ${extra[*]} " != *" -LE "* ]]; then
        ctest+=(-LE '^package$')
    fi
    if [ "$suite" = tsan ]; then
        TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:log_exe_name=1" \
            "${ctest[@]}" || status=$?
    else
        # UBSan cannot write to a file of its own beside ASan; without
        # recovery its report ends the process and lands in the test's output.
        local asan="detect_leaks=1:abort_on_error=1:log_path=$reports/asan:log_exe_name=1"
        # The libraries' own allocations for the life of the process (font
        # matches in the receipt previews too) are left out everywhere.
        export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
        if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
            ASAN_OPTIONS=$asan UBSAN_OPTIONS=print_stacktrace=1 \
                xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "${ctest[@]}" || status=$?
        else
            ASAN_OPTIONS=$asan UBSAN_OPTIONS=print_stacktrace=1 "${ctest[@]}" || status=$?
        fi
        if grep -n "runtime error:" "$build/Testing/Temporary/LastTest.log" > "$reports/ubsan"; then
            :
        else
            rm -f "$reports/ubsan"
        fi
    fi
    local f reported=0
    for f in "$reports"/*; do
        [ -f "$f" ] || continue
        # WebKit's own processes (and GStreamer's plug-in scanner, which
        # WebKit starts) run uninstrumented code with the runtime preloaded
        # for the extension: a leak there is theirs, a memory error (the
        # extension runs in the web process) is ours.
        case "$(basename "$f")" in
        asan.WebKit*Process.* | asan.gst-plugin-scanner.*)
            if ! grep -q "ERROR: AddressSanitizer" "$f"; then
                echo "== $suite: WebKit's own leaks left out: $f"
                continue
            fi
            ;;
        esac
        if [ "$reported" -eq 0 ]; then
            echo "== $suite: sanitizer reports"
            reported=1
        fi
        echo "--- $f"
        cat "$f"
        status=1
    done
    if [ "$status" -ne 0 ]; then
        echo "== $suite: FAILED" >&2
    else
        echo "== $suite: clean"
    fi
    return "$status"
}

overall=0
for suite in "${suites[@]}"; do
    case "$suite" in
    tsan)
        cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVIX_TSAN=ON \
            -DMARVIX_BUILD_SHELL=OFF -DMARVIX_BENCH=OFF "${launcher[@]}" > /dev/null
        cmake --build build-tsan
        run tsan build-tsan || overall=1
        ;;
    asan)
        cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARVIX_ASAN=ON \
            -DMARVIX_BENCH=OFF "${launcher[@]}" > /dev/null
        cmake --build build-asan
        run asan build-asan || overall=1
        ;;
    *)
        echo "sanitize.sh: unknown suite $suite (tsan or asan)" >&2
        exit 2
        ;;
    esac
done
exit "$overall"
