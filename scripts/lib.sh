# Shared by the scripts in this folder (sourced, not run). Long steps run with their output in
# a log under build/logs; the terminal gets one line per step and a sign of life at least every
# few seconds, so a newcomer sees what is going on without thousands of lines of build noise.

SVK_LOG_DIR=${SVK_LOG_DIR:-$PWD/build/logs}
mkdir -p "$SVK_LOG_DIR"

# What a step is doing now, from the end of its log: apt's status lines become a percentage,
# anything else is shown as its last line.
svk_progress() {
  local line
  line=$(tail -c 4000 "$1" 2>/dev/null | tr '\r' '\n' | grep -v '^[[:space:]]*$' | tail -n 1)
  # ctest announces starts too; its count of finished tests says more.
  case "$line" in
    *Start\ *[0-9]:*) line=$(grep -E '^ *[0-9]+/[0-9]+ Test' "$1" | tail -n 1)
                      [ -n "$line" ] || line="tests started" ;;
  esac
  case "$line" in
    *[0-9]/[0-9]*\ Test\ *) line=$(echo "$line" | sed -E 's/^ *([0-9]+\/[0-9]+) Test +#[0-9]+: ([^ ]+) [ .]*([A-Za-z*]+).*/\1 tests done (last: \2 \3)/') ;;
  esac
  case "$line" in
    dlstatus:*) line=$(echo "$line" | awk -F: '{printf "downloading %d%%", $3}') ;;
    pmstatus:*) line=$(echo "$line" | awk -F: '{printf "installing %d%% (%s)", $3, $4}') ;;
  esac
  printf '%s' "${line:0:90}"
}

# svk_step LABEL COMMAND...: runs COMMAND quietly; prints "LABEL: ok (Ns)" or "LABEL: FAILED",
# then the end of the log. Returns COMMAND's status.
svk_step() {
  local label=$1 log
  shift
  log="$SVK_LOG_DIR/$(printf '%s' "$label" | tr -c 'A-Za-z0-9' '-').log"
  local start=$SECONDS shown=$SECONDS rc=0
  "$@" >"$log" 2>&1 </dev/null &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    if [ -t 1 ]; then
      printf '\r\033[K%s: %ds %s' "$label" $((SECONDS - start)) "$(svk_progress "$log")"
    elif [ $((SECONDS - shown)) -ge 8 ]; then
      printf '%s: %ds %s\n' "$label" $((SECONDS - start)) "$(svk_progress "$log")"
      shown=$SECONDS
    fi
  done
  wait "$pid" || rc=$?
  if [ -t 1 ]; then printf '\r\033[K'; fi
  if [ "$rc" -eq 0 ]; then
    printf '%s: ok (%ds)\n' "$label" $((SECONDS - start))
  else
    printf '%s: FAILED (%ds, status %d); the end of %s:\n' "$label" $((SECONDS - start)) "$rc" "$log"
    # Progress bars leave carriage returns and runs of blanks; only the text is worth showing.
    tail -c 65536 "$log" | tr '\r' '\n' | grep -v '^[[:space:]]*$' | tail -n 60 | cut -c 1-240 |
      sed 's/^/    /'
  fi
  return "$rc"
}
