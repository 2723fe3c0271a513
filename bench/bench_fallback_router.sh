#!/usr/bin/env bash
# Builds the numeric fallback router benchmark (Release) and runs it. Arguments go to the
# program: [samples,...] [repeats] [min leaf size].
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_cpp_bench.sh" fallback_router_bench "$@"
