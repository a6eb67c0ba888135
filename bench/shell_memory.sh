#!/usr/bin/env bash
# The desktop program's memory, process by process (the program itself and the
# WebKit processes it starts), resident (RSS) and proportional (PSS, shared
# pages split among their users), at the moments a person meets: set up and
# syncing with the window never shown; the window shown; hidden a minute; after
# 50 open/close cycles; hidden a minute after those; and after the page was made
# and let go as many times (let go 1 s after each hide). On a private X display
# and session bus (tests/desktop/run_display.sh), the program set up against
# the local stand-in of the service. Writes rows for scripts/bench's table to
# DRAVIK_BENCH_TABLE (key, a tab, the line), and prints them.
#
#   shell_memory.sh <dravik> <smoke service> <x11_close helper> <artifact folder> [cycles]
set -u
program=$1 service=$2 closer=$3 artifacts=$4 cycles=${5:-50}
here=$(cd "$(dirname "$0")" && pwd)
display_tests=$here/../tests/desktop

if [ "${DRAVIK_MEMORY_INSIDE:-}" != 1 ]; then
  export DRAVIK_MEMORY_INSIDE=1 DRAVIK_BENCH_TABLE=${DRAVIK_BENCH_TABLE:-}
  exec "$display_tests/run_display.sh" "$artifacts" bash "$0" "$@"
fi

# shellcheck source=../tests/desktop/display_lib.sh
. "$display_tests/display_lib.sh"

# rss_pss <pid>: its RSS and PSS in KiB, as "RSS PSS".
rss_pss() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} END {print r + 0, p + 0}' "/proc/$1/smaps_rollup" 2>/dev/null
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

order=1000
# line <figure> <dravik> <floor> <ratio> <goal> <met>: one line of the table, as bench_support.hpp writes it.
line() {
  local text
  text=$(printf '%-54s %-30s %-44s %-8s %-44s %s' "$@" | sed 's/ *$//')
  printf '%s\n' "$text"
  if [ -n "${DRAVIK_BENCH_TABLE:-}" ]; then
    printf '%05d.%03d\t%s\n' "$order" "$sub" "$text" >> "$DRAVIK_BENCH_TABLE"
  fi
  sub=$((sub + 1))
}

# measure <moment> <goal in MiB of RSS, or empty>: one row with every process's figures under it.
measure() {
  local moment=$1 goal_mib=$2 total_rss=0 total_pss=0 details=() p name figures rss pss met="" goal=""
  sleep 5  # let what the moment started settle
  for p in "$pid" $(descendants "$pid" | awk '{print $1}'); do
    figures=$(rss_pss "$p") || continue
    [ -n "$figures" ] || continue
    read -r rss pss <<< "$figures"
    [ "$p" = "$pid" ] && name=dravik || name=$(ps -o comm= -p "$p" 2>/dev/null)
    [ -n "$name" ] || continue
    total_rss=$((total_rss + rss)); total_pss=$((total_pss + pss))
    details+=("$(printf '%-24s %10s MiB RSS %10s MiB PSS' "$name" "$(mib "$rss")" "$(mib "$pss")")")
  done
  if [ -n "$goal_mib" ]; then
    goal="all processes < $goal_mib MiB RSS"
    met=$([ "$total_rss" -lt $((goal_mib * 1024)) ] && echo yes || echo no)
  fi
  sub=0
  line "shell memory: $moment" "$(mib "$total_rss") MiB RSS, $(mib "$total_pss") PSS" "" "-" "$goal" "$met"
  for d in "${details[@]}"; do line "    $d" "" "" "" "" ""; done
  order=$((order + 1))
}

show_again() {
  "$program" > /dev/null 2>> "$artifacts/again.stderr.txt" || fail "starting dravik again failed"
  wait_until 300 window_shown || fail "the window was not shown"
  wait_until 300 painted || fail "the page drew nothing"
}

close_window() {
  "$closer" "$window" || fail "could not ask the window to close"
  wait_until 150 map_state_is "$window" IsUnMapped || fail "closing did not hide the window"
}

synced=$TMPDIR/synced
files=$artifacts/service-files.txt
"$service" "$synced/state" "$synced/dravik" "$files" > "$artifacts/service.txt" 2> "$artifacts/service.stderr.txt" &
service_pid=$!
for _ in $(seq 1 150); do grep -q '^ready' "$artifacts/service.txt" && break; sleep 0.2; done
grep -q '^ready' "$artifacts/service.txt" || fail "the stand-in did not start: $(cat "$artifacts/service.stderr.txt")"

log=$artifacts/dravik.stderr.txt
DRAVIK_STATE=$synced/state "$program" 2> "$log" &
pid=$!
wait_until 300 [ -f "$synced/dravik/hello.txt" ] || fail "the runner did not sync"
sleep 5
echo "== the desktop program's memory ($(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg))"
measure "never shown (syncing, idle)" 80
export DRAVIK_STATE=$synced/state
show_again
measure "window shown" ""
close_window
sleep 60
measure "hidden a minute" 80
for _ in $(seq 1 "$cycles"); do
  show_again
  close_window
done
measure "after $cycles open/close cycles" ""
sleep 60
measure "after $cycles cycles, hidden a minute" 80
stop_program

# The page made and let go many times (1 s after each hide): what the program
# keeps of each page shows as growth.
DRAVIK_RELEASE_PAGE_AFTER=1 "$program" 2> "$artifacts/dravik-rebuilt.stderr.txt" &
pid=$!
sleep 5
for _ in $(seq 1 "$cycles"); do
  show_again
  close_window
  wait_until 300 no_web_process || fail "the page was not let go"
done
measure "after $cycles pages made and let go" 80
cat "$artifacts/again.stderr.txt" "$artifacts/dravik-rebuilt.stderr.txt" >&2
stop_program_and_service
