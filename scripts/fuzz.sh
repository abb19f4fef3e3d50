#!/usr/bin/env bash
# Builds the libFuzzer target of the state-file reader (clang, ASan + UBSan) in build/fuzz and
# runs it from the seed corpus fuzz/corpus and the kept failures in fuzz/regressions.
#
#   bash scripts/fuzz.sh [--time SECONDS | --runs N] [--seeds]
#
# --time runs for SECONDS (default 60), --runs for N inputs. --seeds first rewrites fuzz/corpus
# from fuzz/make_seeds.cpp. At the end it prints the executions, the coverage reached and every
# finding with its input file; it exits 1 when there is a finding. Inputs that reach new code
# gather in build/fuzz/corpus (kept between runs), failing inputs in build/fuzz/findings
# (emptied at each start): copy each one into fuzz/regressions once it is understood.
# Needs clang 15 or later with its runtimes (Debian: clang-16 libclang-rt-16-dev llvm-16).
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
seeds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --time) limit=(-max_total_time="$2"); shift 2 ;;
        --runs) limit=(-runs="$2"); shift 2 ;;
        --seeds) seeds=1; shift ;;
        *) echo "usage: bash scripts/fuzz.sh [--time SECONDS | --runs N] [--seeds]" >&2; exit 2 ;;
    esac
done

# libstdc++ 12's <source_location> needs clang 15 or later.
cxx=""
for c in clang++-16 clang++-17 clang++-15 clang++; do
    command -v "$c" >/dev/null 2>&1 || continue
    major=$("$c" -dumpversion | cut -d. -f1)
    if [ "$major" -ge 15 ]; then cxx=$(command -v "$c"); break; fi
done
if [ -z "$cxx" ]; then
    echo "fuzz.sh: needs clang 15 or later (apt-get install clang-16 libclang-rt-16-dev llvm-16)" >&2
    exit 2
fi

if [ -d .venv/bin ]; then export PATH="$PWD/.venv/bin:$PATH"; fi
build=${KIVR_FUZZ_BUILD:-build/fuzz}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DKIVR_BUILD_FUZZER=ON -DKIVR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kivr_fuzz_state_reader kivr_fuzz_seeds

fuzzer="$build/kivr_fuzz_state_reader"
if [ "$seeds" = 1 ]; then
    rm -f fuzz/corpus/*
    "$build/kivr_fuzz_seeds" fuzz/corpus
fi

work="$build/corpus"
findings="$build/findings"
log="$build/fuzz.log"
mkdir -p "$work"
rm -rf "$findings"
mkdir -p "$findings"

# One thread: the run is reproducible and the loops' serial form is what is fuzzed anyway. The
# core writes a report to stderr for every internal fault; -close_fd_mask=2 drops the target's
# stderr while libFuzzer and the sanitizers keep reporting.
export OMP_NUM_THREADS=1
symbolizer="$(dirname "$(readlink -f "$cxx")")/llvm-symbolizer"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
echo "fuzzing the state-file reader (${limit[*]}); log: $log"
status=0
"$fuzzer" "${limit[@]}" -close_fd_mask=2 -print_final_stats=1 -max_len=16384 -timeout=30 \
    -rss_limit_mb=2048 -dict=fuzz/state_body.dict -artifact_prefix="$findings/" \
    "$work" fuzz/corpus fuzz/regressions >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
[ -n "$executions" ] || executions=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
coverage=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -1 || true)
echo "executions: ${executions:-unknown}${rate:+ ($rate per second)}"
echo "coverage: ${coverage:-unknown} (cov: edges, ft: features, corp: inputs kept)"

found=0
for f in "$findings"/*; do
    [ -e "$f" ] || continue
    found=$((found + 1))
    echo "finding: $f"
    # The input again, stderr kept, for what went wrong.
    "$fuzzer" -timeout=30 -rss_limit_mb=2048 "$f" 2>&1 |
        grep -E -m 6 'finding:|ERROR:|runtime error|SUMMARY|timeout|out-of-memory' |
        sed 's/^/    /' || true
done
if [ "$found" -eq 0 ] && [ "$status" -ne 0 ]; then
    echo "the fuzzer stopped with status $status without an input file:"
    tail -n 20 "$log"
    exit 1
fi
if [ "$found" -gt 0 ]; then
    echo "$found finding(s); reproduce with: $fuzzer <file>; keep each in fuzz/regressions/"
    exit 1
fi
echo "no findings"
