#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing) and
# builds everything into build/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
marvix_install_packages
marvix_build
