#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting, runs the whole test suite and then every
# fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' -not -path './build*')
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
fi

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTESSAVEL_SANITIZE=ON -DTESSAVEL_TESTS=ON
cmake --build build-test -j"$(nproc)"
(cd build-test && ctest --output-on-failure -j"$(nproc)" "$@")

# Every fuzz target for about 20 s from its seeds: a crash, leak, sanitizer report or time-out
# fails the run. FUZZ_SECONDS=0 leaves the step out.
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  scripts/fuzz.sh --all "${FUZZ_SECONDS:-20}"
fi
