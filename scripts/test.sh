#!/usr/bin/env bash
# Runs every test twice: first the normal Release build (the C++ unit tests through ctest, then
# the Python tests against the modules installed in .venv), then the same tests on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer where every report is fatal.
# VARNELKIT_SANITIZE=0 skips the sanitized pass (quicker local runs; CI always does both).
# Arguments are passed to both pytest runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/bootstrap.sh
VENV="$ROOT/.venv"
export PATH="$VENV/bin:$PATH"

# The C++ tests check every estimate-based decision of the search against the exact one.
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVARNELKIT_BUILD_MODULES=OFF -DVARNELKIT_BUILD_TESTS=ON -DVARNELKIT_CHECK_ESTIMATES=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

"$VENV/bin/python" -m pytest -q tests/python "$@"

if [ "${VARNELKIT_SANITIZE:-1}" = 0 ]; then
  echo "test: sanitized pass skipped (VARNELKIT_SANITIZE=0)"
  exit 0
fi

# One sanitized build tree for the test binary and the modules, so the core is compiled once.
# It persists between runs, so reruns are incremental.
SAN="$ROOT/build/asan"
cmake -S . -B "$SAN" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELKIT_SANITIZE=ON \
  -DVARNELKIT_BUILD_MODULES=ON -DVARNELKIT_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
# abort_on_error: the abort makes Python's fault handler print the test that was running.
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
SAN_COMMON=halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1

cmake --build "$SAN" --target varnelkit_tests
ASAN_OPTIONS="$SAN_COMMON:detect_leaks=1" ctest --test-dir "$SAN" --output-on-failure

cmake --build "$SAN"
# The interpreter itself is not instrumented: the sanitizer runtime must be loaded first, and
# the C++ runtime with it, or the first C++ exception thrown through a module aborts. CPython
# keeps objects alive until exit on purpose, so leak reports would be noise here.
CXX_USED="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$SAN/CMakeCache.txt")"
PRELOAD="$("$CXX_USED" -print-file-name=libasan.so) $("$CXX_USED" -print-file-name=libstdc++.so)"
# --capture=sys: a report goes to the real stderr; with pytest holding file descriptor 2 it
# would vanish with the process. Imported before pytest starts, so every test gets these very modules from sys.modules, never
# the uninstrumented ones installed in .venv.
PYTHONPATH="$SAN${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$PRELOAD" \
  ASAN_OPTIONS="$SAN_COMMON:detect_leaks=0" \
  "$VENV/bin/python" -c '
import os, sys
import pytest, Discretizers, VarnelTrees, Zelmorin
build = os.path.realpath(sys.argv[1])
for module in (Discretizers, VarnelTrees, Zelmorin):
    if os.path.dirname(os.path.realpath(module.__file__)) != build:
        sys.exit(f"test: {module.__name__} came from {module.__file__}, not {build}")
print(f"test: sanitized modules from {build}")
sys.exit(pytest.main(sys.argv[2:]))
' "$SAN" -q --capture=sys tests/python "$@"
