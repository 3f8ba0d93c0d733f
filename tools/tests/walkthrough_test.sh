#!/usr/bin/env bash
# The app's walk-through as tools/run starts it without a display, with the cast renderer
# (--cast): exit 0, every step's capture printed and on disk, the slideshow of the
# selection and the double tap's zoom seen, the multi-picture views' tap and drag, the
# mail in the outbox, the printed page and the cast said done, the password in no file
# of the work folder and in no log of any program (the run is kept for that look, then
# removed), no program the run started still alive, and without --keep no work folder
# left. The home it runs with has a pictures folder, which must not become the app's
# photo library. A failed run's captures are kept in walkthrough-failed/ of the test's
# folder (the build tree's tools/).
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
# the run's (empty), never this one.
mkdir -p "$dir/home/Pictures"
printf 'not the run'"'"'s\n' >"$dir/home/Pictures/users-own.jpg"
# No display: the run makes its own. The sanitized cloud, PC and device programs report
# leaks at exit; the app's program does not (its leak check is off: the browser engine's
# library keeps blocks the check cannot tell from ours), its flow tests check its leaks.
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
# In the order they are taken: the sign-in (the forgotten-password page on the way), the
# tabs, the photo stream with its new photo and the viewer (where the album steps ran,
# the PC's albums and its viewer come next, 09-12); back on the photo stream page, its
# menu, selection mode, two photos selected and played, the page turned, and a photo
# zoomed about a double tap; the PC's album of multi-picture photos (where the album
# steps ran); a multi-picture file of the camera on the photo stream and in the viewer;
# a photo mailed, printed and cast.
captures=(01-welcome 02-sign-in 02a-forgot-password 02b-forgot-password-window 03-sign-in-filled 04-tabs
    05-photo-stream 06-photo-stream-new 07-viewer 08-viewer-paged
    13-list-menu 14-selection-mode 15-two-selected 16-slideshow 17-list-turned 18-viewer-zoomed
    24-photo-stream-multi-picture 25-viewer-multi-picture 26-share-sheet 27-mail 28-mail-sent
    29-print 30-printed 31-printed-page 32-cast-devices 33-cast)
albums=no
grep -q "^capture: $dir/captures/11-pc-viewer.png\$" "$dir/out" && albums=yes
[ "$albums" = yes ] && captures+=(19-multi-picture-album 20-free-focus 21-free-focus-tapped 22-multi-angle
    23-multi-angle-dragged)
for name in "${captures[@]}"; do
    grep -q "^capture: $dir/captures/$name.png\$" "$dir/out" || problems+=("no capture line for $name")
    [ -s "$dir/captures/$name.png" ] || problems+=("no capture $name.png")
done
# The slideshow named the two selected photos, and the double tap zoomed about its point.
grep -q 'play-selection: the slideshow showed ' "$dir/out" || problems+=("the slideshow of the selection was not seen")
grep -q 'double-tap: the viewer zoomed ' "$dir/out" || problems+=("the double tap's zoom was not seen")
for said in "multi-picture: a tap on block 2 brought its best shot" "multi-picture: a drag of the slider brought" \
    "mail: the mail .* carries .*, the photo's file" "print: .*\.pdf shows .* on its page" \
    "cast: Living Room TV was told SetAVTransportURI and Play"; do
    case "$said" in multi-picture*) [ "$albums" = yes ] || continue ;; esac
    grep -q -- "$said" "$dir/out" || problems+=("no line \"$said\"")
done
# The viewer's two pictures of the photo stream, the photo the double tap zoomed (before
# the tap) and the multi-picture file of the camera, and its two of the PC where the
# album steps ran, were compared with the photos' files.
viewed=4
[ "$albums" = yes ] && viewed=6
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
    # The captures of the failed run (the failed step's screen among them) stay in the
    # test's folder of the build tree, which a failed tools/test keeps.
    kept="$PWD/walkthrough-failed/$idiom-$(date -u +%Y%m%dT%H%M%SZ)-$$"
    if [ -d "$dir/captures" ] && mkdir -p "$kept" && cp -r "$dir/captures/." "$kept/"; then
        grep -v '^ *password: ' "$dir/out" >"$kept/output.txt"  # the run's output, less its password
        echo "walk-through test: the captures are kept in $kept"
    fi
    exit 1
fi
echo "walk-through test ($idiom, $keep): passed"
