#!/usr/bin/env bash
# Builds one C++ benchmark target (Release) and runs it: run_cpp_bench.sh TARGET [arguments].
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
TARGET="$1"
shift
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELKIT_BUILD_MODULES=OFF \
  -DVARNELKIT_BUILD_TESTS=OFF -DVARNELKIT_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target "$TARGET" -j 3 >/dev/null
"./build/bench/$TARGET" "$@"
