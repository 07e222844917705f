# Sourced by bridge/prepare, scripts/setup and scripts/test: runs a long step with its output
# in a log, so that the user sees what is happening and for how long, not the output itself.

# run_step LOG LABEL COMMAND...: runs COMMAND with its output appended to LOG. A step that
# ends within 3 s says nothing. A longer one says what it does, then shows the build's [n/m]
# steps or the time so far (one updating line on a terminal, a line every 20 s otherwise),
# and ends with its time. A failure shows the end of LOG and names it. Messages go to stderr.
run_step() {
  local log=$1 label=$2
  shift 2
  local start=$SECONDS said="" last=$SECONDS rc=0 pid progress now tty=""
  [ -t 2 ] && tty=1
  mkdir -p "$(dirname "$log")"
  printf '\n== %s: %s\n' "$label" "$*" >>"$log"
  local from=$(($(stat -c %s "$log") + 1)) # this step's output starts there
  "$@" >>"$log" 2>&1 </dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    now=$((SECONDS - start))
    ((now >= 3)) || continue
    progress=$(tail -c +"$from" "$log" | tail -c 4000 | grep -ao '^\[[0-9]*/[0-9]*\]' | tail -1 | tr -d '[]' || true)
    progress=${progress:+step ${progress%/*} of ${progress#*/}, }
    if [ -z "$said" ]; then
      [ -n "$tty" ] || echo "   $label..." >&2
      said=1
    fi
    if [ -n "$tty" ]; then
      printf '\r\033[K   %s: %s%d s' "$label" "$progress" "$now" >&2
    elif ((SECONDS - last >= 20)); then
      echo "   $label: ${progress}${now} s so far" >&2
      last=$SECONDS
    fi
  done
  wait "$pid" || rc=$?
  [ -z "$tty" ] || [ -z "$said" ] || printf '\r\033[K' >&2
  if ((rc != 0)); then
    tail -20 "$log" | sed 's/^/   | /' >&2
    echo "   $label: FAILED after $((SECONDS - start)) s; $log has all of its output" >&2
    return "$rc"
  fi
  [ -z "$said" ] || echo "   $label: done in $((SECONDS - start)) s" >&2
}
