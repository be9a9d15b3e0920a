#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' -not -path './build*')
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
fi

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTESSAVEL_SANITIZE=ON -DTESSAVEL_TESTS=ON
cmake --build build-test -j"$(nproc)"
cd build-test
ctest --output-on-failure -j"$(nproc)" "$@"
