#!/usr/bin/env bash
# Builds the branch-assignment search benchmark (Release) and runs it. Arguments go to the
# program: [samples] [repeats] [criteria, e.g. egsa].
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELKIT_BUILD_MODULES=OFF \
  -DVARNELKIT_BUILD_TESTS=OFF -DVARNELKIT_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target branch_assignment_search_bench -j 3 >/dev/null
./build/bench/branch_assignment_search_bench "$@"
