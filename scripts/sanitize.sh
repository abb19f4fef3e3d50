#!/usr/bin/env bash
# Builds the GoogleTest suite of the C++ core with AddressSanitizer and UBSan (GCC, OpenMP as in
# production, stopping at the first report) in build/asan and runs it. Fails on a failing test
# and on any sanitizer report, also where no test asserts on it.
#
#   bash scripts/sanitize.sh [ctest arguments, e.g. -R Persist]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -d .venv/bin ]; then export PATH="$PWD/.venv/bin:$PATH"; fi
build=${KIVR_SANITIZE_BUILD:-build/asan}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# -O1 and line tables only: the sanitized suite compiles in half the time of -O2 -g.
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DKIVR_SANITIZE=ON -DKIVR_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kivr_cpp_tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
