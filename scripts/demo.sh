#!/usr/bin/env bash
# Runs the demo: fits and evaluates on real data shipped with scikit-learn.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/bootstrap.sh
exec "$ROOT/.venv/bin/python" demo/demo.py "$@"
