#!/usr/bin/env bash
# Builds the branch-assignment search benchmark (Release) and runs it. Arguments go to the
# program: [samples] [repeats] [criteria, e.g. egsa].
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_cpp_bench.sh" branch_assignment_search_bench "$@"
