#!/bin/sh
# Builds every libFuzzer target in this folder with clang and runs each for a bounded time.
#
#   tests/fuzz/run.sh [OUTDIR]       (default: build/dev/fuzz)
#
# A target is tests/fuzz/fuzz_<name>.cpp. Its first lines say what it needs:
#   // sources: manager/a.cpp manager/b.cpp      (required: sources linked into the target)
#   // options: -max_len=20000                    (optional: extra libFuzzer options)
# Seeds live in tests/fuzz/corpus/<name>/ (optional). New inputs go to a scratch corpus under
# OUTDIR, never into the committed seeds. The time budget FUZZ_BUDGET (seconds, default 60) is
# shared by all targets; FUZZ_CXX names the compiler (default clang++). Any crash, leak,
# sanitizer report or broken invariant fails the run; the input is kept in OUTDIR.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
out=${1:-$src/build/dev/fuzz}
budget=${FUZZ_BUDGET:-60}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: $cxx not found (scripts/deps.sh installs clang)" >&2
    exit 1
fi
mkdir -p "$out"

targets=""
for f in "$here"/fuzz_*.cpp; do
    [ -e "$f" ] || continue
    targets="$targets $(basename "$f" .cpp)"
done
count=$(echo $targets | wc -w)
if [ "$count" -eq 0 ]; then
    echo "fuzz: no targets in $here" >&2
    exit 1
fi
per=$((budget / count))
[ "$per" -ge 5 ] || per=5

header_line() {  # file key -> the text after "// key:" on one of the first lines
    sed -n "1,5s|^// $2:[[:space:]]*||p" "$1" | head -n 1
}

# Compile all targets at once; each is small.
pids=""
for t in $targets; do
    f="$here/$t.cpp"
    sources=$(header_line "$f" sources)
    if [ -z "$sources" ]; then
        echo "fuzz: $f has no '// sources:' line" >&2
        exit 1
    fi
    paths=""
    for s in $sources; do paths="$paths $src/$s"; done
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=all -D_FILE_OFFSET_BITS=64 -I"$src/manager" -I"$src/libs/svk_osd" \
        "$f" $paths -o "$out/$t" >"$out/$t.build.log" 2>&1 &
    pids="$pids $!"
done
failed=0
for p in $pids; do wait "$p" || failed=1; done
if [ "$failed" -ne 0 ]; then
    for t in $targets; do
        [ -s "$out/$t.build.log" ] && { echo "== $t build"; cat "$out/$t.build.log"; }
    done >&2
    echo "fuzz: build failed" >&2
    exit 1
fi

status=0
for t in $targets; do
    name=${t#fuzz_}
    work="$out/corpus_$name"
    rm -rf "$work"
    mkdir -p "$work"
    seeds="$here/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    opts=$(header_line "$here/$t.cpp" options)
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
