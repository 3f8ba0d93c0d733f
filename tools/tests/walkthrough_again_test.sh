#!/usr/bin/env bash
# A kept run started again: the walk-through is kept (--keep --work), its app killed with
# SIGKILL once the photo stream page showed (after the sign-in); then the run again on
# the kept folder must bring the app up signed in with its photo stream and thumbnails
# as they were, fetching none of them again, and leave no program running.
#   walkthrough_again_test.sh <zqe_run>
set -u
job="$1"
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIP: Xvfb or xdotool is not installed (tools/install-deps installs them)"
    exit 77
fi
dir="$(mktemp -d)"
jpid=""
cleanup() {
    [ -n "$jpid" ] && kill -TERM "$jpid" 2>/dev/null && wait "$jpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

problems=()
# The first run stops right after its photo stream page showed and kills the app then
# (no later step, so nothing happens between the kill and the run again).
env -u DISPLAY TMPDIR="$dir" "$job" --kill-app-after photo-stream --idiom=phone --keep --work "$dir/work" \
    --out "$dir/first" --timeout 60 --photos 2 >"$dir/out1" 2>&1 &
jpid=$!
wait "$jpid"
rc=$?
jpid=""
cat "$dir/out1"
[ "$rc" -eq 0 ] || problems+=("the first run exited with $rc")
grep -q "killed with SIGKILL after the step photo-stream" "$dir/out1" || problems+=("the first run did not kill the app")
grep -q "^kept $dir/work" "$dir/out1" || problems+=("the first run did not keep its folder")

env -u DISPLAY TMPDIR="$dir" "$job" --walkthrough --idiom=phone --work "$dir/work" --out "$dir/again" \
    --timeout 60 >"$dir/out2" 2>&1 &
jpid=$!
wait "$jpid"
rc=$?
jpid=""
cat "$dir/out2"
[ "$rc" -eq 0 ] || problems+=("the run again exited with $rc")
grep -q "nothing was fetched again" "$dir/out2" || problems+=("the app fetched its photo stream again")
for name in again-01-signed-in again-02-photo-stream; do
    [ -s "$dir/again/$name.png" ] || problems+=("no capture $name.png")
done
for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$dir/out1" "$dir/out2"); do
    if kill -0 "$pid" 2>/dev/null; then problems+=("process $pid still running"); fi
done
[ ! -e "$dir/work/cloud" ] || problems+=("the run again without --keep left the work folder")

if [ ${#problems[@]} -ne 0 ]; then
    printf 'walk-through again test: %s\n' "${problems[@]}"
    exit 1
fi
echo "walk-through again test: passed"
