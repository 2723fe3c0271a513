#!/usr/bin/env bash
# Runs every test: the C++ unit tests (GoogleTest through ctest), then the Python tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/bootstrap.sh
VENV="$ROOT/.venv"
export PATH="$VENV/bin:$PATH"

cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVARNELKIT_BUILD_MODULES=OFF -DVARNELKIT_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

"$VENV/bin/python" -m pytest -q tests/python "$@"
