#!/usr/bin/env bash
# Runs every test: builds the module once and installs it into .venv (the newest NumPy) and
# into .venv-numpy1 (NumPy 1.26, the oldest the module supports), builds and runs the GoogleTest
# suite of the C++ core, then runs the pytest suite of the Python surface in both. Fails when
# any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/find_python312.sh

pip_q() { "$1"/bin/python -m pip install -q --disable-pip-version-check "${@:2}"; }
for venv in .venv .venv-numpy1; do
    [ -x "$venv/bin/python" ] || "$(find_python312)" -m venv "$venv"
done
pip_q .venv numpy pytest cmake ninja
pip_q .venv-numpy1 "numpy==1.26.*" pytest
export PATH="$PWD/.venv/bin:$PATH"

rm -rf build/wheelhouse
python -m pip wheel -q --disable-pip-version-check --no-deps -w build/wheelhouse .
for venv in .venv .venv-numpy1; do
    pip_q "$venv" --no-deps --force-reinstall build/wheelhouse/vostrel_kiv_router-*.whl
done

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DKIVR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests -j "$jobs"

status=0
ctest --test-dir build/tests --output-on-failure -j "$jobs" || status=1
for venv in .venv .venv-numpy1; do
    echo "pytest with $("$venv"/bin/python -c 'import numpy; print("NumPy", numpy.__version__)')"
    "$venv"/bin/python -m pytest -q tests/python || status=1
done
exit $status
