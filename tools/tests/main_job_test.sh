#!/usr/bin/env bash
# Runs the main job as tools/run does and checks what it promises: exit 0, a byte-exact
# summary line for each kind of transfer, the closing result line, and no program of
# the run still alive afterwards. While it runs, the password's way to the PC and the
# devices is watched: a file of the run's folder that only its owner may read, gone
# before the first transfer starts, and never on any process's command line.
set -u
job="$1"
shift
dir="$(mktemp -d)"
trap 'touch "$dir/done"; wait; rm -rf "$dir"' EXIT

# Watches the run until it has ended (its every wait is bounded).
watch_password() {
    local work=""
    until [ -e "$dir/done" ]; do
        [ -n "$work" ] || work="$(sed -n 's/.*work folder \([^,]*\),.*/\1/p' "$dir/out" | head -n1)"
        echo "$work" >"$dir/work"
        if [ -n "$work" ] && [ ! -s "$dir/secret" ] && [ -f "$work/password" ]; then
            stat -c '%a %U' "$work/password" >"$dir/mode"
            cat "$work/password" >"$dir/secret" 2>/dev/null
        fi
        # Once the transfers started, the file is gone.
        if [ -n "$work" ] && grep -q '^\[ *[0-9.]*s\] photos ' "$dir/out" && [ -e "$work/password" ]; then
            echo left >"$dir/left"
        fi
        # Each program's command line as last seen (the first look may come before its exec).
        for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$dir/out"); do
            tr '\0' '\n' <"/proc/$pid/cmdline" >"$dir/now" 2>/dev/null && [ -s "$dir/now" ] &&
                mv "$dir/now" "$dir/cmdline.$pid"
        done
        # Every process of the machine, the run's and any other.
        [ -s "$dir/secret" ] && grep -lFf "$dir/secret" /proc/[0-9]*/cmdline >>"$dir/holding" 2>/dev/null
        sleep 0.1
    done
}
touch "$dir/out"
watch_password &
"$job" --devices-only --timeout 60 "$@" >"$dir/out" 2>&1
rc=$?
touch "$dir/done"
wait
work="$(cat "$dir/work" 2>/dev/null)"
cat "$dir/out"

problems=()
[ "$rc" -eq 0 ] || problems+=("exit status $rc")
grep -q '^result: every transfer byte-exact' "$dir/out" || problems+=("no byte-exact result line")
for kind in 'photo stream' 'photo lowres' 'folder sync' 'PC catalog' 'PC thumbnail' 'PC photo' 'PC photo range'; do
    grep -q "^summary: $kind .* byte-exact" "$dir/out" || problems+=("no summary line for $kind")
done
if grep '^summary:' "$dir/out" | grep -q 'NOT byte-exact'; then problems+=("a transfer was not byte-exact"); fi
if grep -q '^failed:' "$dir/out"; then problems+=("failures reported"); fi
# Every program the run started (it prints their process ids) is gone.
for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$dir/out"); do
    if kill -0 "$pid" 2>/dev/null; then problems+=("process $pid still running"); fi
done
grep -q ' started as process ' "$dir/out" || problems+=("no started programs listed")

# The password's way.
if [ ! -s "$dir/secret" ]; then
    problems+=("no password file seen in the work folder $work")
else
    [ "$(cat "$dir/mode")" = "600 $(id -un)" ] || problems+=("the password file was $(cat "$dir/mode"), not 600 and the runner's")
fi
[ ! -e "$dir/left" ] || problems+=("the password file was still there when the transfers started")
[ ! -s "$dir/holding" ] || problems+=("the password was on the command line of: $(sort -u "$dir/holding" | tr '\n' ' ')")
takers=0
for f in "$dir"/cmdline.*; do
    [ -e "$f" ] || continue
    case "$(head -n1 "$f")" in
    */zqe_pc | */zqe_device)
        takers=$((takers + 1))
        grep -qx -- '--password' "$f" && problems+=("$(head -n1 "$f") was given --password")
        grep -A1 -x -- '--password-file' "$f" | tail -n1 | grep -qxF -- "$work/password" ||
            problems+=("$(head -n1 "$f") was not given --password-file $work/password")
        ;;
    esac
done
[ "$takers" -eq 3 ] || problems+=("$takers command lines of the PC and the devices seen, not 3")

if [ ${#problems[@]} -ne 0 ]; then
    printf 'main job test: %s\n' "${problems[@]}"
    exit 1
fi
echo "main job test: passed"
