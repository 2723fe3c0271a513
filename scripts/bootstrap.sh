#!/usr/bin/env bash
# Installs everything the project needs and builds the extension modules into .venv.
# Quick when nothing changed: each step is skipped when its inputs are unchanged.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Debian packages (headers only at build time).
missing=()
for pkg in libarmadillo-dev libgtest-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Debian's own python3 keeps its venv support and its C headers in separate packages.
if ! python3 -c 'import ensurepip' >/dev/null 2>&1; then missing+=(python3-venv); fi
py_include="$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
if [ ! -f "$py_include/Python.h" ]; then missing+=(python3-dev); fi
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Project virtual environment with the Python dependencies.
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
req_stamp="$VENV/.requirements.sha1"
req_hash="$(sha1sum requirements-dev.txt | cut -d' ' -f1)"
if [ ! -f "$req_stamp" ] || [ "$(cat "$req_stamp")" != "$req_hash" ]; then
  echo "bootstrap: installing Python packages"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  echo "$req_hash" > "$req_stamp"
fi

# Build and install the extension modules when any source changed.
src_stamp="$VENV/.sources.sha1"
# requirements-dev.txt is part of it: new pybind11 or numpy versions need a rebuild. A tracked
# file deleted from the work tree is left out rather than failing the pipeline.
src_hash="$(git ls-files -co --exclude-standard -- requirements-dev.txt CMakeLists.txt pyproject.toml \
  discretizers trees bindings refine \
  | sort | { xargs -d '\n' sha1sum 2>/dev/null || true; } | sha1sum | cut -d' ' -f1)"
if [ ! -f "$src_stamp" ] || [ "$(cat "$src_stamp")" != "$src_hash" ]; then
  echo "bootstrap: building the extension modules (the first build takes a minute or two)"
  # The compiler steps are shown as they count up (on one line in a terminal, a line every few
  # seconds in a log); the whole build log is kept, and shown on failure.
  log="$ROOT/build/bootstrap-build.log"
  mkdir -p "$ROOT/build"
  "$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps . >"$log" 2>&1 &
  pid=$!
  shown=""
  if [ -t 1 ]; then ending='\r'; pause=1; else ending='\n'; pause=5; fi
  while kill -0 "$pid" 2>/dev/null; do
    step="$(sed -n 's/^ *\(\[[0-9]*\/[0-9]*\]\).*/\1/p' "$log" 2>/dev/null | tail -n 1 || true)"
    if [ -n "$step" ] && [ "$step" != "$shown" ]; then
      printf "bootstrap: compiling %s$ending" "$step"
      shown="$step"
    fi
    sleep "$pause"
  done
  if [ -n "$shown" ] && [ -t 1 ]; then printf '\n'; fi
  if ! wait "$pid"; then
    tail -n 60 "$log" >&2
    echo "bootstrap: the build failed; the whole log is in $log" >&2
    exit 1
  fi
  echo "$src_hash" > "$src_stamp"
fi
