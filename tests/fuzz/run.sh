#!/bin/sh
# Runs the libFuzzer targets that CMake built (tests/fuzz/CMakeLists.txt), each for a bounded
# time; ctest runs it as fuzz_smoke.
#
#   tests/fuzz/run.sh DIR NAME:OPTIONS...
#
# DIR holds the built fuzz_<NAME> programs; OPTIONS are extra libFuzzer options separated by
# commas (may be empty). Seeds live in tests/fuzz/corpus/<NAME>/ (optional). New inputs go to a
# scratch corpus under DIR, never into the committed seeds. The time budget FUZZ_BUDGET
# (seconds, default 60) is shared by all targets. Any crash, leak, sanitizer report or broken
# invariant fails the run; the input is kept in DIR.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 DIR NAME:OPTIONS..." >&2; exit 2; }
out=$1
shift
budget=${FUZZ_BUDGET:-60}
per=$((budget / $#))
[ "$per" -ge 5 ] || per=5

status=0
for run in "$@"; do
    name=${run%%:*}
    opts=$(echo "${run#*:}" | tr ',' ' ')
    t=fuzz_$name
    if [ ! -x "$out/$t" ]; then
        echo "fuzz: $out/$t missing (build the project first)" >&2
        status=1
        continue
    fi
    work="$out/corpus_$name"
    rm -rf "$work"
    mkdir -p "$work"
    seeds="$here/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    log="$out/$t.log"
    echo "fuzz: $t for ${per}s"
    # shellcheck disable=SC2086
    if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$out/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$out/$t-" $opts "$work" $seeds >"$log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
    else
        echo "fuzz: $t FAILED" >&2
        tail -n 60 "$log" >&2
        status=1
    fi
done
exit $status
