#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, runs every fuzz target for a short while,
# checks the Debian package (as root), then builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' -not -path './build*')
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
fi

# Every fuzz target for about 20 s from its seeds: a crash, leak, sanitizer report or time-out
# fails the run. The seed is fixed, so a run repeats the inputs of the last one (set FUZZ_SEED
# to explore others). FUZZ_SECONDS=0 leaves the step out.
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  FUZZ_SEED=${FUZZ_SEED:-1} scripts/fuzz.sh --all "${FUZZ_SECONDS:-20}"
fi

# The Debian package: built, validated, installed, run and removed. It installs into the
# system, so it runs only as root (as CI does).
if [ "$(id -u)" -eq 0 ]; then
  scripts/package-check.sh build-package
else
  echo "test.sh: not root, the package check (scripts/package-check.sh) is left out"
fi

# The test suite last, so that its summary closes the run.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTESSAVEL_SANITIZE=ON -DTESSAVEL_TESTS=ON
cmake --build build-test -j"$(nproc)"
cd build-test
ctest --output-on-failure -j"$(nproc)" "$@"
