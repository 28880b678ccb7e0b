#!/usr/bin/env bash
# Sets everything up, builds, and runs the client's main job on its bundled
# demonstration material.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

if [ -x build/marvixshop ]; then
    exec build/marvixshop "$@"
fi

echo
echo "Set-up and build are done. The client window is not part of this build yet;"
echo "the libraries, tools and tests are in build/ (run scripts/test.sh for the suite)."
