#!/usr/bin/env bash
# Installs the dependencies, builds Tessavel and starts it. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAVEL_TESTS=OFF
cmake --build build -j"$(nproc)"
exec build/bin/Tessavel "$@"
