#!/usr/bin/env bash
# Builds the Debian package: build/marvixshop_<version>_<arch>.deb. Installs
# what is missing and builds first, as setup.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
marvix_install_packages
marvix_build
cmake --build build --target package
ls -l build/marvixshop_*.deb
