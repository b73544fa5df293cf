#!/bin/sh
# How much CPU the program and its web processes use while the window is open and idle, on the
# dashboard (the Commands & Sensors tab) and on the Diagnostics tab (its uptime ticks each second):
# for each tab (IDLE_CPU_TABS, "items diagnostics" by default) starts quobex-host under Xvfb in a
# private network namespace over a fresh data folder, waits until the page shows that tab (the
# smoke mode's page script bench/page/open_tab.js opens it), then reads the CPU time of the
# program and every process below it at the start and the end of a window of IDLE_CPU_SECONDS (60
# by default) and prints each one's share of one core. Target: under 1 % on every tab. First, when
# the bench helper is built beside the program, the same is measured of a bare WebKit view whose page
# rewrites one short text once a second: the floor that any page ticking once a second pays.
# Xvfb is printed apart; it is not counted. A benchmark, not a test: it prints and exits 0 unless
# the program could not be measured.
#   idle_cpu.sh QUOBEX_HOST [WORK_DIR]
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
base=${2:-$(mktemp -d /tmp/quobex-idle-cpu.XXXXXX)}
seconds=${IDLE_CPU_SECONDS:-60}
tab_script=$(cd "$(dirname "$0")" && pwd)/open_tab.js
tabs=${IDLE_CPU_TABS:-items diagnostics}
helper=$(dirname "$exe")/bench_page_tray_helper

if [ "${IDLE_CPU_INSIDE:-}" != "1" ]; then
  for tool in xvfb-run unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 1; }
  done
  for flags in -n "-r -n"; do
    # shellcheck disable=SC2086
    if unshare $flags true 2>/dev/null; then
      # shellcheck disable=SC2086
      IDLE_CPU_INSIDE=1 exec unshare $flags sh "$0" "$exe" "$base"
    fi
  done
  echo "cannot make a private network namespace"
  exit 1
fi
ip link set lo up
ticks=$(getconf CLK_TCK)

# utime + stime of one process, in clock ticks (the fields after the parenthesised name).
cpu_ticks() {
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'
}
name_of() {
  tr -d '\n' <"/proc/$1/comm" 2>/dev/null
}
# Every process below $1, $1 included.
tree() {
  printf '%s\n' "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    tree "$child"
  done
}

# The CPU of the process $1 and every process below it over the window, each as a share of one
# core, then the sum in $share; Xvfb (its grandparent's child) printed apart and not counted.
measure_tree() {
  root=$1
  work=$2
  xvfb=$(pgrep -x Xvfb -P "$(cat /proc/"$root"/stat | sed 's/^.*) //' | awk '{ print $2 }')" 2>/dev/null | head -n 1)
  pids=$(tree "$root")
  start_ns=$(date +%s%N)
  for p in $pids ${xvfb:-}; do
    echo "$p $(cpu_ticks "$p")"
  done >"$work/before"
  sleep "$seconds"
  end_ns=$(date +%s%N)
  for p in $pids ${xvfb:-}; do
    echo "$p $(cpu_ticks "$p")"
  done >"$work/after"
  # Web processes started during the window count from zero.
  for p in $(tree "$root"); do
    grep -q "^$p " "$work/before" || { echo "$p 0" >>"$work/before"; echo "$p $(cpu_ticks "$p")" >>"$work/after"; }
  done

  elapsed_ms=$(( (end_ns - start_ns) / 1000000 ))
  echo "idle CPU of $3 over ${elapsed_ms} ms, as a share of one core:"
  total=0
  while read -r p after; do
    before=$(awk -v p="$p" '$1 == p { print $2 }' "$work/before")
    [ -n "$after" ] || after=$before
    used=$((after - before))
    share=$(awk -v t="$used" -v hz="$ticks" -v ms="$elapsed_ms" 'BEGIN { printf "%.3f", 100 * t / hz * 1000 / ms }')
    if [ "$p" = "${xvfb:-}" ]; then
      printf '  %-24s %8s %%  (not counted)\n' "Xvfb" "$share"
    else
      printf '  %-24s %8s %%\n' "$(name_of "$p") [$p]" "$share"
      total=$((total + used))
    fi
  done <"$work/after"
  share=$(awk -v t="$total" -v hz="$ticks" -v ms="$elapsed_ms" 'BEGIN { printf "%.3f", 100 * t / hz * 1000 / ms }')
}

# A fresh home for one launch in $1.
fresh_home() {
  rm -rf "$1"
  mkdir -p "$1/data" "$1/home/.config" "$1/home/.local/share" "$1/home/.cache" "$1/runtime"
  chmod 700 "$1/runtime"
}

# Runs "$@" under its own X server of the benchmark's size, with the home in $work and its output in
# $work/output.log; its process ID in $work/pid, its exit code in $work/rc once it has ended.
start_in_x() {
  (
    cd "$work/data" || exit 1
    env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
      HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
      XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" \
      xvfb-run -a -s "-screen 0 1440x960x24" sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$@" \
      >"$work/output.log" 2>&1
    echo $? >"$work/rc"
  ) &
}

# Waits until "$@" holds, for at most a minute and only while the launch in $work runs; else says
# $1 and fails.
wait_started() {
  what=$1
  shift
  i=0
  until "$@"; do
    if [ -f "$work/rc" ] || [ $i -ge 600 ]; then
      echo "$what; see $work/output.log"
      return 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
}

stop_started() {
  kill -TERM "$1"
  i=0
  while [ ! -f "$work/rc" ] && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

# Whether a GPU render node can be opened, as the program asks before it picks WebKit's renderer.
usable_render_node() {
  for node in /dev/dri/renderD*; do
    [ -r "$node" ] && [ -w "$node" ] && return 0
  done
  return 1
}

# The floor: the bench helper's bare view ticking once a second, drawn as the program draws when
# no GPU render node can be opened and the person has not chosen the renderer.
measure_floor() {
  work=$base/floor
  fresh_home "$work"
  set -- "$helper" tick
  if [ -z "${WEBKIT_DISABLE_DMABUF_RENDERER+set}" ] && ! usable_render_node; then
    set -- env WEBKIT_DISABLE_DMABUF_RENDERER=1 "$@"
  fi
  start_in_x "$@"
  wait_started "the bare view did not load" grep -qs '^ready' "$work/output.log" || return 1
  sleep 5
  measure_tree "$(cat "$work/pid")" "$work" "a bare WebKit view ticking once a second"
  echo "  bare view and its web processes: $share % of one core (the floor)"
  summary="$summary  floor: $share %"
  stop_started "$(cat "$work/pid")"
}

# One launch, idle on the tab $1.
measure_tab() {
  tab=$1
  work=$base/$tab
  fresh_home "$work"
  # The defaults with an API key, but no DNS-SD advertisement (the system bus is reachable from the
  # namespace).
  printf '{"advertiseForIOS": false, "apiKeys": ["idle-cpu-bench-key-0123456789"]}' >"$work/data/config.json"
  sed "s/__TAB__/$tab/g" "$tab_script" >"$work/open-tab.js"
  QUOBEX_UI_SMOKE_DIR="$work/report" QUOBEX_UI_SMOKE_SCRIPT="$work/open-tab.js" QUOBEX_UI_SMOKE_KEEP_OPEN=1 \
    start_in_x "$exe"

  # The page's first render, written by the program's smoke mode.
  wait_started "the page did not show the tab $tab" test -f "$work/report/page-report.json" || return 1
  host=$(cat "$work/pid")
  # Lets start-up work (first dashboard, diagnostics sample) settle before the window opens.
  sleep 5
  shown=$(sed -n 's/.*"tab":"\([a-z]*\)".*/\1/p' "$work/report/page-report.json")
  measure_tree "$host" "$work" "the tab \"$tab\" (shown: \"$shown\")"
  verdict=$(awk -v s="$share" 'BEGIN { print (s < 1.0) ? "within" : "OVER" }')
  echo "  program and web processes: $share % of one core ($verdict the 1 % target)"
  summary="$summary  $tab: $share %"

  stop_started "$host"
}

summary=""
if [ -x "$helper" ]; then
  measure_floor || exit 1
fi
for t in $tabs; do
  measure_tab "$t" || exit 1
done
echo "idle CPU, program and web processes:$summary"
