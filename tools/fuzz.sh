#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Long fuzz campaigns on the libFuzzer targets of tests/fuzz, one after another, each at
# the lowest priority, starting from its checked-in seeds and from what earlier campaigns
# found (kept in <build>/campaign/<target>/).
#
#   tools/fuzz.sh [target|all] [seconds]      (defaults: all, 600)
#
# ZQ_FUZZ_RUNS=N stops a target after N executions instead (the time still bounds it).
# ZQ_FUZZ_FLAGS adds libFuzzer options, e.g. "-max_len=512" for more executions per second,
# or "-fork=3" for targets that mostly wait (the call-sequence targets: the serial line's
# wake pause before every frame, threads started and joined) rather than compute.
# ZQ_FUZZ_BUILD_DIR picks the build directory (default build-fuzz: clang, ASan+UBSan).
# A crash or a broken invariant leaves its input in <build>/artifacts/<target>-*; rerun it
# with <build>/bin/<target> <that file>. Each target's last line is its summary:
# executions, executions per second, coverage (cov) and features (ft).
set -euo pipefail
cd "$(dirname "$0")/.."

all=(fuzz_receive fuzz_frame fuzz_uevent fuzz_hid_report fuzz_demo fuzz_fifo fuzz_calls_uart
     fuzz_calls_hidpos fuzz_calls_device)
target=${1:-all}
seconds=${2:-600}
dir=${ZQ_FUZZ_BUILD_DIR:-build-fuzz}
if [ "$target" = all ]; then
    targets=("${all[@]}")
elif [[ " ${all[*]} " == *" $target "* ]]; then
    targets=("$target")
else
    echo "unknown target: $target (one of: ${all[*]}, all)" >&2
    exit 2
fi

CC=clang CXX=clang++ cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZQ_SANITIZE=address -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j2 --target "${targets[@]}"

mkdir -p "$dir/artifacts"
status=0
for t in "${targets[@]}"; do
    work="$dir/campaign/$t"
    mkdir -p "$work"
    log="$dir/campaign/$t.log"
    runs=()
    [ -n "${ZQ_FUZZ_RUNS:-}" ] && runs=(-runs="$ZQ_FUZZ_RUNS")
    read -r -a extra <<<"${ZQ_FUZZ_FLAGS:-}"
    echo "=== $t: up to ${seconds}s ${ZQ_FUZZ_RUNS:+or $ZQ_FUZZ_RUNS executions}, log $log"
    if ! nice -n 19 "$dir/bin/$t" -max_total_time="$seconds" "${runs[@]}" "${extra[@]}" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
        "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
        status=1
        grep -E "invariant failed|ERROR|SUMMARY|Test unit written" "$log" || tail -20 "$log"
    fi
    done_line=$(grep -E "^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)" "$log" | tail -1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' <<<"$done_line")
    # With -fork=N (workers in separate processes) libFuzzer prints neither the final stats
    # nor those lines, only "#<executions>: cov: .. ft: .." lines as the workers finish.
    if [ -z "$execs" ]; then
        fork_line=$(grep -E "^#[0-9]+: cov: " "$log" | tail -1 || true)
        execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$fork_line")
        cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' <<<"$fork_line")
        elapsed=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<<"$fork_line")
        [ -n "$execs" ] && [ "${elapsed:-0}" -gt 0 ] && rate=$((execs / elapsed))
    fi
    echo "$t: ${execs:-?} executions, ${rate:-?} exec/s, ${cov:-cov ? ft ?}"
done
exit $status
