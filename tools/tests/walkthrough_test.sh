#!/usr/bin/env bash
# The app's walk-through as tools/run starts it without a display, with the cast renderer
# (--cast): exit 0, every step's capture printed and on disk, the multi-picture views'
# tap and drag, the mail in the outbox, the printed page and the cast said done, the
# password in no file of the work folder and in no log of any program (the run is kept
# for that look, then removed), no program the run started still alive, and without
# --keep no work folder left. The home it runs with has a pictures folder, which must not
# become the app's photo library.
#   walkthrough_test.sh <zqe_run> <phone|tablet> <keep|nokeep>
set -u
job="$1"
idiom="$2"
keep="$3"
if ! command -v Xvfb >/dev/null; then
    echo "SKIP: Xvfb is not installed (tools/install-deps installs it)"
    exit 77
fi
if ! command -v xdotool >/dev/null; then
    echo "SKIP: xdotool is not installed (tools/install-deps installs it)"
    exit 77
fi
dir="$(mktemp -d)"
jpid=""
cleanup() {
    [ -n "$jpid" ] && kill -TERM "$jpid" 2>/dev/null && wait "$jpid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

args=(--walkthrough --cast "--idiom=$idiom" --out "$dir/captures" --timeout 60 --photos 2)
if [ "$keep" = keep ]; then
    args+=(--keep --work "$dir/work")
fi
# A home with a pictures folder of its own, as a user's has: the app's photo library is
# the run's, which it is refused (the walk-through closes that alert), never this one.
mkdir -p "$dir/home/Pictures"
printf 'not the run'"'"'s\n' >"$dir/home/Pictures/users-own.jpg"
# No display: the run makes its own. The sanitized programs report leaks at exit.
env -u DISPLAY HOME="$dir/home" TMPDIR="$dir" "$job" "${args[@]}" >"$dir/out" 2>&1 &
jpid=$!
wait "$jpid"
rc=$?
jpid=""
cat "$dir/out"

problems=()
[ "$rc" -eq 0 ] || problems+=("exit status $rc")
grep -q '^result: every step of the walk-through came and the app ended cleanly' "$dir/out" ||
    problems+=("no passing result line")
captures=(01-welcome 02-sign-in 03-sign-in-filled 04-tabs 05-photo-stream 06-photo-stream-new 07-viewer
    08-viewer-paged 18-photo-stream-multi-picture 19-viewer-multi-picture 20-share-sheet 21-mail 22-mail-sent
    23-print 24-printed 25-printed-page 26-cast-devices 27-cast)
albums=no
grep -q "^capture: $dir/captures/11-pc-viewer.png\$" "$dir/out" && albums=yes
[ "$albums" = yes ] && captures+=(13-multi-picture-album 14-free-focus 15-free-focus-tapped 16-multi-angle
    17-multi-angle-dragged)
for name in "${captures[@]}"; do
    grep -q "^capture: $dir/captures/$name.png\$" "$dir/out" || problems+=("no capture line for $name")
    [ -s "$dir/captures/$name.png" ] || problems+=("no capture $name.png")
done
for said in "multi-picture: a tap on block 2 brought its best shot" "multi-picture: a drag of the slider brought" \
    "mail: the mail .* carries .*, the photo's file" "print: .*\.pdf shows .* on its page" \
    "cast: Living Room TV was told SetAVTransportURI and Play"; do
    case "$said" in multi-picture*) [ "$albums" = yes ] || continue ;; esac
    grep -q -- "$said" "$dir/out" || problems+=("no line \"$said\"")
done
# The viewer's two pictures of the photo stream and its multi-picture file, and its two
# of the PC where the album steps ran, were compared with the photos' files.
viewed=3
[ "$albums" = yes ] && viewed=5
[ "$(grep -c "the viewer's picture matches" "$dir/out")" -eq "$viewed" ] ||
    problems+=("the viewer's pictures were not matched")
for pid in $(sed -n 's/.* started as process \([0-9][0-9]*\).*/\1/p' "$dir/out"); do
    if kill -0 "$pid" 2>/dev/null; then problems+=("process $pid still running"); fi
done
[ "$(grep -c '^ *password: ' "$dir/out")" -eq 1 ] || problems+=("the password was not shown exactly once")
password="$(sed -n 's/^ *password: *//p' "$dir/out" | head -n1)"
work="$(sed -n 's/.*work folder \([^,]*\),.*/\1/p' "$dir/out")"
if [ "$keep" = keep ]; then
    # Every file of the kept run (the cloud's data with its user table, the PC's and the
    # device's folders, the app's sandbox, every program's log) and the captures.
    if [ -n "$password" ]; then
        holding="$(grep -rlF -- "$password" "$dir/work" "$dir/captures" 2>/dev/null)"
        [ -z "$holding" ] || problems+=("the password is in clear in: $holding")
    else
        problems+=("no password line")
    fi
    [ -d "$dir/work/logs" ] || problems+=("the kept work folder has no logs")
else
    [ -n "$work" ] && [ ! -e "$work" ] || problems+=("the work folder $work was left behind")
fi

if [ ${#problems[@]} -ne 0 ]; then
    printf 'walk-through test: %s\n' "${problems[@]}"
    exit 1
fi
echo "walk-through test ($idiom, $keep): passed"
