#!/usr/bin/env bash
# ThreadSanitizer run of the C++ tests (the slow Statistics suites aside) and of the Python tests;
# not part of CI, it takes about ten minutes.
#
# GCC's OpenMP runtime is not instrumented, so the sanitizer cannot see the barriers that hand
# data from the caller to the workers and back, and reports every such hand-over as a race. The
# run therefore executes the same binaries on LLVM's OpenMP runtime, which implements GCC's entry
# points, with its Archer tool, which tells the sanitizer about OpenMP's synchronisation.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/environment.sh
if ! dpkg-query -W -f='${Status}' libomp-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends libomp-dev
fi
omp=$(dirname "$(readlink -f "$(find /usr/lib/llvm-*/lib -name libomp.so | sort -V | tail -1)")")
tsan=$(g++ -print-file-name=libtsan.so)

echo "== C++ and Python build (ThreadSanitizer)"
flags="-fsanitize=thread -g -O1"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread -DKORVANE_BUILD_BENCHMARKS=OFF -DKORVANE_BUILD_EXAMPLES=OFF \
  -DKORVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$("$VENV/bin/python" -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
  >/dev/null
cmake --build build/tsan -j "$(nproc)"

export OMP_TOOL_LIBRARIES="$omp/libarcher.so"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp"
echo "== C++ tests (ThreadSanitizer)"
LD_PRELOAD="$omp/libomp.so" ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" -E 'Statistics\.'
echo "== Python tests (ThreadSanitizer)"
# The module is taken from the build tree; the tests of the installed layout (library beside the
# module, run path, needed libraries, the native Fitter built against it) do not apply there.
(cd tests/python && PYTHONPATH="$PWD/../../build/tsan/python" LD_PRELOAD="$tsan $omp/libomp.so" \
  env -u LD_LIBRARY_PATH "$VENV/bin/python" -m pytest -q -p no:cacheprovider --ignore test_import.py \
  -k "not test_results_equal_the_native_fitter")
