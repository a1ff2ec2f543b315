#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time from its seed corpus.
#
#   scripts/run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# Each target kova_fuzz_<name> starts from fuzz/corpus/<name>/ (read only) and the example of
# docs/device-format.md (taken from the document, so it never goes stale), and keeps what it
# finds in BUILD_DIR/fuzz-corpus/<name>/, with the dictionary fuzz/<name>.dict (fuzz/device.dict
# when there is none). A crash, a sanitizer report, an input slower than 30 s or one using more
# than 2 GB ends the run: the input is kept as BUILD_DIR/fuzz-artifacts/<name>-*, the end of the
# log is printed and the script fails. Each target's executions per second are printed.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-60}
status=0

# The documented example: the first json block after the "## Example" heading.
example="$build/fuzz-seeds"
mkdir -p "$example"
awk '/^## Example/ { seen = 1 } seen && /^```json/ { on = 1; next } on && /^```/ { exit } on' \
    docs/device-format.md >"$example/docs_example.json"
if [ ! -s "$example/docs_example.json" ]; then
    echo "run-fuzzers: no json example in docs/device-format.md" >&2
    exit 1
fi

for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    target="$build/kova_fuzz_$name"
    if [ ! -x "$target" ]; then
        echo "run-fuzzers: $target is not built" >&2
        exit 1
    fi
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts"
    log="$build/fuzz-$name.log"
    dict="fuzz/$name.dict"
    [ -f "$dict" ] || dict=fuzz/device.dict
    mkdir -p "$corpus" "$artifacts"
    echo "fuzz $name: ${seconds} s from $seeds"
    rc=0
    "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -dict="$dict" -artifact_prefix="$artifacts/$name-" \
        "$corpus" "$seeds" "$example" >"$log" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "fuzz $name: ${runs:-?} runs, ${rate:-?} exec/s, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) files"
    if [ "$rc" -ne 0 ]; then
        echo "fuzz $name: FAILED (exit status $rc); the input is under $artifacts; log $log:" >&2
        tail -n 60 "$log" >&2
        status=1
    fi
done

exit "$status"
