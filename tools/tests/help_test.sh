#!/usr/bin/env bash
# tools/run --help (which neither installs nor builds) and zqe_run --help: exit 0, the
# same text, and a line of its own for every option zqe_run's usage synopsis names.
#   help_test.sh <tools/run> <zqe_run>
set -u
run="$1"
job="$2"
problems=()
fromRun="$("$run" --help)" || problems+=("tools/run --help: exit status $?")
fromJob="$("$job" --help)" || problems+=("zqe_run --help: exit status $?")
[ "$fromRun" = "$fromJob" ] || problems+=("tools/run --help and zqe_run --help differ")
# The synopsis comes with a usage error.
synopsis="$("$job" --no-such-option 2>&1 >/dev/null)"
for option in $(grep -o -- '--[a-z-]*' <<<"$synopsis" | sort -u); do
    grep -qE -- "^  (-h, )?$option" <<<"$fromRun" || problems+=("no line for $option")
done
if [ ${#problems[@]} -ne 0 ]; then
    printf 'help test: %s\n' "${problems[@]}"
    exit 1
fi
echo "help test: passed"
