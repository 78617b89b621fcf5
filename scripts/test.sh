#!/usr/bin/env bash
# Sets up a fresh machine (Debian packages, a Python 3.13 venv), builds everything in Release,
# and runs the C++ tests (also under AddressSanitizer and UndefinedBehaviorSanitizer) and the
# Python tests. Safe to run again: what is already there is reused.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/environment.sh

jobs=$(nproc)

echo "== C++ build (Release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
echo "== C++ tests (Release)"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== C++ build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Release -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/asan -j "$jobs"
echo "== C++ tests (sanitizers)"
# Statistical accuracy suites repeat what the Release run proved and are slow under ASan.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -E 'Statistics\.'

echo "== Python module"
"$VENV/bin/pip" install --no-build-isolation --no-deps -q .
echo "== Python tests"
(cd tests/python && env -u LD_LIBRARY_PATH "$VENV/bin/python" -m pytest -q)
