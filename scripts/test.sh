#!/usr/bin/env bash
# Builds and runs the whole test suite. Browser tests need a display: without
# one the suite runs under Xvfb. Extra arguments go to ctest (for example
# -R Logging, -L browser, or -LE soak to leave out the soak test).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build

run=(ctest --test-dir build --output-on-failure -j "$(nproc)" "$@")
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}"
else
    "${run[@]}"
fi
