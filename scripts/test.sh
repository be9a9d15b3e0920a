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
cd ..

# The Debian package: built, validated, installed, run and removed. It installs into the
# system, so it runs only as root (as CI does).
if [ "$(id -u)" -eq 0 ]; then
  scripts/package-check.sh build-package
else
  echo "test.sh: not root, the package check (scripts/package-check.sh) is left out"
fi
