#!/usr/bin/env bash
# Runs every test: builds and installs the module into .venv, then runs the GoogleTest suite of
# the C++ core and the pytest suite of the Python surface. Fails when either fails.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/find_python312.sh

if [ ! -x .venv/bin/python ]; then
    "$(find_python312)" -m venv .venv
fi
export PATH="$PWD/.venv/bin:$PATH"
python -m pip install -q --disable-pip-version-check numpy pytest cmake ninja
python -m pip install -q --disable-pip-version-check .

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DKIVR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests -j "$jobs"

status=0
ctest --test-dir build/tests --output-on-failure -j "$jobs" || status=1
python -m pytest -q tests/python || status=1
exit $status
