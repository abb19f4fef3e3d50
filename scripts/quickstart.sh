#!/usr/bin/env bash
# Installs what is missing (Debian packages, a .venv with the module) and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in g++ libopenblas-openmp-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

. scripts/find_python312.sh
[ -x .venv/bin/python ] || "$(find_python312)" -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check .
.venv/bin/python examples/quickstart.py
