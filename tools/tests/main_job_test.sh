#!/usr/bin/env bash
# Runs the main job as tools/run does and checks what it promises: exit 0, a byte-exact
# summary line for each kind of transfer, the closing result line, and no program of
# the run still alive afterwards.
set -u
job="$1"
shift
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

"$job" --devices-only --timeout 60 "$@" | tee "$out"
rc=${PIPESTATUS[0]}

problems=()
[ "$rc" -eq 0 ] || problems+=("exit status $rc")
grep -q '^result: every transfer byte-exact' "$out" || problems+=("no byte-exact result line")
for kind in 'photo stream' 'photo lowres' 'folder sync' 'PC catalog' 'PC thumbnail' 'PC photo' 'PC photo range'; do
    grep -q "^summary: $kind .* byte-exact" "$out" || problems+=("no summary line for $kind")
done
if grep '^summary:' "$out" | grep -q 'NOT byte-exact'; then problems+=("a transfer was not byte-exact"); fi
if grep -q '^failed:' "$out"; then problems+=("failures reported"); fi
# Every program the run started (it prints their process ids) is gone.
for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$out"); do
    if kill -0 "$pid" 2>/dev/null; then problems+=("process $pid still running"); fi
done
grep -q ' started as process ' "$out" || problems+=("no started programs listed")

if [ ${#problems[@]} -ne 0 ]; then
    printf 'main job test: %s\n' "${problems[@]}"
    exit 1
fi
echo "main job test: passed"
