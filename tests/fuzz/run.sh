#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR (see CMakeLists.txt beside this file).
#   run.sh BUILD_DIR ci     bounded: a fixed number of executions per target from the seed corpus, with a
#                           fixed seed, so a CI run is repeatable: FUZZ_RUNS (default 100000) for the loaders,
#                           FUZZ_OPS_RUNS (20000) for ciphertext_ops, FUZZ_APPROX_RUNS (300) for ciphertext_approx
#   run.sh BUILD_DIR long   FUZZ_SECONDS per target (default 600), growing BUILD_DIR/corpus across runs
# Either way each target first replays its regression inputs (regressions/<target>/ beside this file).
# FUZZ_TARGETS narrows the list. FUZZ_JOBS targets run at once (default: the CPUs this process may use);
# each target's run is the same whatever the number, so results do not depend on it.
# A crash leaves its input under BUILD_DIR/artifacts/<target>/; once the
# fault is mended, copy that input into regressions/<target>/ so it is replayed from then on.
set -uo pipefail

build=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
# The longest ci runs first, so that side by side the last ones to start are short.
targets=${FUZZ_TARGETS:-ciphertext plaintext enc_key rot_key conj_key ciphertext_ops context mult_key message ciphertext_approx secret_key}

# No single allocation may exceed what a 4 KiB input can justify (the targets' own objects are at most
# 1 MiB); the whole process stays well below the machine.
common=(-malloc_limit_mb=8 -rss_limit_mb=2048 -print_final_stats=1)
# Per target: largest input, seconds one input may take, executions in a ci run. ciphertext_ops takes a
# whole SD3 ciphertext file so that it computes on full value vectors too; an input of ciphertext_approx
# runs thousands of evaluator operations on 16384 slots, which under the sanitizers takes a while.
settings() {
    case $1 in
        ciphertext_ops) echo 65649 10 "${FUZZ_OPS_RUNS:-20000}" ;;
        ciphertext_approx) echo 4096 60 "${FUZZ_APPROX_RUNS:-300}" ;;
        *) echo 4096 10 "${FUZZ_RUNS:-100000}" ;;
    esac
}

rm -rf "$build/seeds" && "$build/make_seeds" "$build/seeds" || exit 1

# One target: regression replay, then the run. Its report goes to BUILD_DIR/<target>.summary, printed whole
# once it is done, so that targets running side by side do not interleave their lines.
fuzz_one() {
    local t=$1 bin=$build/fuzz_$1 max_len timeout runs
    read -r max_len timeout runs <<<"$(settings "$t")"
    local common_t=("${common[@]}" -max_len="$max_len" -timeout="$timeout")
    local artifacts=$build/artifacts/$t/
    rm -rf "$artifacts" && mkdir -p "$artifacts"
    local regressions=("$here/regressions/$t"/*)
    if [ -e "${regressions[0]}" ]; then
        if ! "$bin" "${common_t[@]}" "${regressions[@]}" >"$build/$t.replay.log" 2>&1; then
            echo "fuzz $t: a regression input fails again; see $build/$t.replay.log"
            return 1
        fi
    fi
    local corpus run
    if [ "$mode" = ci ]; then
        corpus=$build/corpus-ci/$t
        rm -rf "$corpus"
        run=(-runs="$runs" -seed=1)
    else
        corpus=$build/corpus/$t
        run=(-max_total_time="${FUZZ_SECONDS:-600}")
    fi
    mkdir -p "$corpus"
    local start=$SECONDS status execs crashes
    "$bin" "${common_t[@]}" "${run[@]}" -artifact_prefix="$artifacts" "$corpus" "$build/seeds/$t" \
        >"$build/$t.log" 2>&1
    status=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
    crashes=$(find "$artifacts" -type f | wc -l)
    echo "fuzz $t: ${execs:-?} executions in $((SECONDS - start)) s, $crashes crash inputs, exit $status"
    if [ "$status" -ne 0 ]; then
        grep -E '^(==[0-9]+==ERROR|\*\*\* qelta fuzz|SUMMARY|artifact_prefix|Test unit written)' "$build/$t.log" | head -5
        return 1
    fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
total_start=$SECONDS
declare -A pid_target=()
finish_one() {
    # Reaps one finished target (any), prints its summary and records a failure.
    local pid status
    wait -n -p pid "${!pid_target[@]}"
    status=$?
    cat "$build/${pid_target[$pid]}.summary"
    [ "$status" -eq 0 ] || failed=1
    unset "pid_target[$pid]"
}
for t in $targets; do
    [ "${#pid_target[@]}" -lt "$jobs" ] || finish_one
    fuzz_one "$t" >"$build/$t.summary" 2>&1 &
    pid_target[$!]=$t
done
while [ "${#pid_target[@]}" -gt 0 ]; do finish_one; done
echo "fuzz ($mode): all targets in $((SECONDS - total_start)) s, $jobs at a time"
exit $failed
