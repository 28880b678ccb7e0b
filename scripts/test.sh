#!/usr/bin/env bash
# Installs what is missing (as setup.sh does), builds, and runs the whole test
# suite. Browser tests need a display: without one the suite runs under Xvfb.
# Extra arguments go to ctest (for example -R Logging, -L browser, or -LE soak
# to leave out the soak test, -LE package to leave out the package check).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
marvix_install_packages
marvix_build

run=(ctest --test-dir build --output-on-failure -j "$(nproc)" "$@")
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    # -noreset: a server that resets whenever its last client leaves turns
    # the next one away for a moment, and with tests starting and ending all
    # the time that next one is often a test.
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "${run[@]}"
else
    "${run[@]}"
fi
