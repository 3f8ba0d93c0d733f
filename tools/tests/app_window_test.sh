#!/usr/bin/env bash
# The main job with a display: after the cloud, the PC and device A, the app's window
# opens; when the window goes (SIGTERM to the app, which its window host takes as a
# close), the run stops everything it started, removes its folder and exits 0. The
# password is shown once, on the terminal only, and is on no command line.
set -u
job="$1"
if ! command -v Xvfb >/dev/null; then
    echo "SKIP: Xvfb is not installed (tools/install-deps installs it)"
    exit 77
fi
dir="$(mktemp -d)"
xpid=""
jpid=""
cleanup() {
    [ -n "$jpid" ] && kill -TERM "$jpid" 2>/dev/null && wait "$jpid" 2>/dev/null
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
    local tenths="$1"
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
await 300 grep -q '[0-9]' "$dir/display" || { echo "app window test: Xvfb did not start"; exit 1; }
display=":$(head -n1 "$dir/display")"

DISPLAY="$display" TMPDIR="$dir" "$job" --timeout 120 --photos 2 >"$dir/out" 2>&1 &
jpid=$!
opened() { grep -q 'close the window to end the run' "$dir/out" || ! kill -0 "$jpid" 2>/dev/null; }
await 3000 opened
app="$(sed -n 's/.* app started as process \([0-9][0-9]*\).*/\1/p' "$dir/out")"
work="$(sed -n 's/.*work folder \([^,]*\),.*/\1/p' "$dir/out")"
problems=()
if [ -z "$app" ] || ! kill -0 "$app" 2>/dev/null; then
    problems+=("the app's window did not open")
else
    # The window goes once the app's daemon has started (its log says so).
    await 1200 grep -q 'CCD START' "$work/logs/app.log" || problems+=("the app's daemon did not start")
    # By now the PC and the device have read the password from its file, which is gone;
    # no process of the machine has it on its command line.
    sed -n 's/^ *password: *//p' "$dir/out" | head -n1 | tr -d '\n' >"$dir/secret"
    if [ -s "$dir/secret" ]; then
        holding="$(grep -lFf "$dir/secret" /proc/[0-9]*/cmdline 2>/dev/null)"
        [ -z "$holding" ] || problems+=("the password is on the command line of: $holding")
    fi
    [ ! -e "$work/password" ] || problems+=("the password file is still in the work folder")
    kill -TERM "$app"
fi
ended() { ! kill -0 "$jpid" 2>/dev/null; }
await 1200 ended || problems+=("the run did not end after the app did")
wait "$jpid"
rc=$?
jpid=""
cat "$dir/out"

[ "$rc" -eq 0 ] || problems+=("exit status $rc")
grep -q '^result: the app ran and ended cleanly' "$dir/out" || problems+=("no clean result line")
[ "$(grep -c '^ *password: ' "$dir/out")" -eq 1 ] || problems+=("the password was not shown exactly once")
for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$dir/out"); do
    if kill -0 "$pid" 2>/dev/null; then problems+=("process $pid still running"); fi
done
[ -n "$work" ] && [ ! -e "$work" ] || problems+=("the work folder $work was left behind")

if [ ${#problems[@]} -ne 0 ]; then
    printf 'app window test: %s\n' "${problems[@]}"
    exit 1
fi
echo "app window test: passed"
