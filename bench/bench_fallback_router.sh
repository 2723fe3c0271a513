#!/usr/bin/env bash
# Builds the numeric fallback router benchmark (Release) and runs it. Arguments go to the
# program: [samples,...] [repeats] [min leaf size].
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELKIT_BUILD_MODULES=OFF \
  -DVARNELKIT_BUILD_TESTS=OFF -DVARNELKIT_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target fallback_router_bench -j 3 >/dev/null
./build/bench/fallback_router_bench "$@"
