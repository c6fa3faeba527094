#!/bin/bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) in build/fuzz and runs
# them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   one harness, 600 s by default, on all
#                                      cores (one fuzzing job per core)
#   scripts/fuzz.sh --ci [SECONDS]     every harness for 30 s by default,
#                                      as many at once as there are cores
#   scripts/fuzz.sh --list             the harness names
#
# The checked-in seeds (tests/fuzz/corpus/<target>/) are only read; what the
# fuzzer learns goes to a temporary folder, except with FUZZ_KEEP_CORPUS=1 in
# single-target runs, which merges the new inputs into build/fuzz/corpus/<target>.
# A finding fails the run; its input is kept under build/fuzz/findings/ and
# the run's output under build/fuzz/logs/. FUZZ_BUILD overrides the build folder,
# FUZZ_JOBS the number of parallel runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
targets="fuzz_url fuzz_access fuzz_semver fuzz_window_state fuzz_single_instance fuzz_deep_link fuzz_manifest fuzz_signature fuzz_extract"

usage() {
    echo "usage: scripts/fuzz.sh TARGET [SECONDS] | --ci [SECONDS] | --list" >&2
    echo "targets: $targets" >&2
    exit 2
}
[ $# -ge 1 ] || usage
case "$1" in
    --list) for t in $targets; do echo "$t"; done; exit 0 ;;
    --ci) mode=ci; seconds=${2:-30} ;;
    -*) usage ;;
    *) mode=one; target=$1; seconds=${2:-600}
       case " $targets " in *" $target "*) ;; *) usage ;; esac ;;
esac
case "$seconds" in ''|*[!0-9]*) usage ;; esac

scripts/install-deps.sh
# -O1 with line tables: quick to build, fast enough to run, readable stacks;
# assertions stay on.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
    -DLUMIVORA_FUZZ=ON -DLUMIVORA_TESTS=OFF >/dev/null
if [ "$mode" = ci ]; then
    ninja -C "$build" -j "$jobs" fuzzers
else
    ninja -C "$build" -j "$jobs" "$target"
fi

# File-system heavy harnesses (extraction) run far faster in memory.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
cleanup() { chmod -R u+rwx "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# run TARGET SECONDS FORKS: fuzzes from a fresh corpus folder seeded by the
# checked-in one; 0 when nothing was found.
run() {
    t=$1 s=$2 forks=$3
    mkdir -p "$work/$t/corpus" "$work/$t/tmp"
    set -- "$work/$t/corpus"
    [ -d "tests/fuzz/corpus/$t" ] && set -- "$@" "tests/fuzz/corpus/$t"
    dict=""
    [ -f "tests/fuzz/$t.dict" ] && dict="-dict=tests/fuzz/$t.dict"
    parallel=""
    [ "$forks" -gt 1 ] && parallel="-fork=$forks"
    # shellcheck disable=SC2086
    TMPDIR="$work/$t/tmp" "$build/tests/fuzz/$t" -max_total_time="$s" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$t-" $dict $parallel "$@" \
        >"$build/logs/$t.log" 2>&1
}

if [ "$mode" = one ]; then
    status=0
    run "$target" "$seconds" "$jobs" || status=$?
    tail -n 20 "$build/logs/$target.log"
    if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
        mkdir -p "$build/corpus/$target"
        cp -n "$work/$target/corpus/"* "$build/corpus/$target/" 2>/dev/null || true
    fi
    [ "$status" -eq 0 ] || { echo "$target: FINDING (see $build/findings/ and $build/logs/$target.log)" >&2; exit 1; }
    exit 0
fi

# CI: each harness once, up to $jobs at a time.
failed=""
running=0
pids=""
for t in $targets; do
    ( run "$t" "$seconds" 1 && echo "$t: ok" > "$work/$t.result" || echo "$t: FINDING" > "$work/$t.result" ) &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n 2>/dev/null || wait
        running=$((running - 1))
    fi
done
wait
for t in $targets; do
    line=$(cat "$work/$t.result")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n 1)
    echo "$line (${runs:-?} runs)"
    case "$line" in *FINDING*) failed="$failed $t" ;; esac
done
if [ -n "$failed" ]; then
    for t in $failed; do echo "--- $t" >&2; grep -E -m 5 'ERROR|property broken|runtime error|SUMMARY|Test unit written' "$build/logs/$t.log" >&2 || true; done
    echo "fuzzing found faults in:$failed (inputs in $build/findings/)" >&2
    exit 1
fi
