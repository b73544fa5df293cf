#!/bin/sh
# Smoke test of the real program: runs quobex-host in a private X server inside a private network
# namespace (its listener on all interfaces stays there), with a temporary data folder as the
# working folder, and checks what the page, the local API and the exit leave behind.
#   host_smoke.sh QUOBEX_HOST OUTPUT_DIR [SMOKE_SCRIPT]
# SMOKE_SCRIPT is the page's report script (smoke_report.js beside this file by default).
# Runs six times: once quitting by itself after the page's report (the smoke mode of main.cpp),
# once each ended by SIGTERM and SIGINT once the API answers and the page has rendered, once under
# a German locale, whose replies must still carry an English HTTP date, and once restarting the
# host services from the page after the web view's processes run: the new server must answer a
# phone, and no process of the program's tree but the program may hold one of its sockets; then
# once with its desktop module unloadable, which ends the run.
# Exit 77 (skipped) when xvfb-run, unshare, ip or curl is missing or no namespace can be made; the
# locale run alone is skipped when localedef is missing. Under CI=true each of those fails instead.
set -u
exe=$1
out=$2
script=${3:-$(cd "$(dirname "$0")" && pwd)/smoke_report.js}

skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: $1 (under CI=true nothing is skipped)"
    exit 1
  fi
  echo "$1: skipping the program's smoke test"
  exit 77
}

if [ "${HOST_SMOKE_INSIDE:-}" != "1" ]; then
  for tool in xvfb-run unshare ip curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      skip "$tool is not installed"
    fi
  done
  # As root a plain new namespace; otherwise one with the user mapped to root.
  for flags in -n "-r -n"; do
    # shellcheck disable=SC2086
    if unshare $flags true 2>/dev/null; then
      # shellcheck disable=SC2086
      HOST_SMOKE_INSIDE=1 exec unshare $flags sh "$0" "$@"
    fi
  done
  skip "cannot make a private network namespace"
fi

ip link set lo up || { echo "cannot set lo up in the namespace"; exit 1; }

# Inside the new namespace every port is free.
port=18765
key=host-smoke-key-0123456789abcdef
index_text="Quobex Host is running. API endpoints:"
limit=3000 # tenths of a second for each wait: a bound only a hang reaches

rm -rf "$out"
mkdir -p "$out"
cat >"$out/config.json" <<EOF
{
  "name": "Smoke <Host> & Co",
  "port": $port,
  "apiKeys": ["$key"],
  "advertiseForIOS": false
}
EOF

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}
ok() {
  echo "ok [$case]: $*"
}

api_index() {
  curl --noproxy '*' -s --max-time 2 "http://127.0.0.1:$port/" 2>/dev/null
}

# Starts the program for $case: its own data folder (the working folder, holding config.json),
# home and XDG folders. KEEP_OPEN=1 keeps it running after the page's report; EXTRA_ENV holds more
# NAME=VALUE words for its environment.
start_host() {
  dir=$out/$case
  mkdir -p "$dir/data" "$dir/home/.config" "$dir/home/.local/share" "$dir/home/.cache" "$dir/runtime"
  chmod 700 "$dir/runtime"
  cp "$out/config.json" "$dir/data/config.json"
  if [ -n "${DEVICES_JSON:-}" ]; then printf '%s' "$DEVICES_JSON" >"$dir/data/trusted-devices.json"; fi
  (
    cd "$dir/data" || exit 1
    # No desktop session to talk to. In sanitizer builds the leak check stays off: fontconfig and
    # JavaScriptCore keep process-lifetime allocations.
    env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
      $EXTRA_ENV GDK_BACKEND=x11 NO_AT_BRIDGE=1 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
      HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
      XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/runtime" \
      QUOBEX_UI_SMOKE_DIR="$dir/report" QUOBEX_UI_SMOKE_SCRIPT="$script" QUOBEX_UI_SMOKE_KEEP_OPEN="$KEEP_OPEN" \
      xvfb-run -a -s "-screen 0 1440x960x24" sh -c 'echo $$ >"$0"; exec "$1"' "$dir/pid" "$exe" \
      >"$dir/output.log" 2>&1
    echo $? >"$dir/rc"
  ) &
}

# Waits until the command in $1 succeeds; false after the limit.
wait_until() {
  i=0
  while [ $i -lt $limit ]; do
    if eval "$1"; then return 0; fi
    # Ended early: no point waiting for the rest.
    if [ -f "$dir/rc" ] && [ "$2" != "exit" ]; then return 1; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

host_pid() {
  cat "$dir/pid" 2>/dev/null
}

# After the run: exit code, the final server status and the data folder.
check_exit() {
  if ! wait_until '[ -f "$dir/rc" ]' exit; then
    fail "the program did not exit in time"
    pid=$(host_pid)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    wait_until '[ -f "$dir/rc" ]' exit
    return
  fi
  rc=$(cat "$dir/rc")
  if [ "$rc" = "0" ]; then ok "exit code 0"; else fail "exit code $rc"; fi
  status=$(cat "$dir/report/exit-status.json" 2>/dev/null)
  # Started (revision 1), then stopped by shutdown (revision 2); a restart adds two.
  case $status in
    *'"state":"stopped"'*"\"revision\":${final_revision:-2}"*) ok "shutdown reached \"stopped\": $status" ;;
    *) fail "final server status: '$status'" ;;
  esac
  if cmp -s "$out/config.json" "$dir/data/config.json"; then
    ok "config.json in the working folder is intact"
  else
    fail "config.json changed or went"
  fi
  if [ -e "$dir/home/.config/QuobexHost" ]; then
    fail "the data went to the user's configuration folder, not the working folder"
  fi
  if api_index >/dev/null; then fail "the local API still answers after the exit"; fi
}

check_report() {
  report=$(cat "$dir/report/page-report.json" 2>/dev/null)
  echo "page report [$case]: $report"
  case $report in
    *'"state":"ready"'*) ok "the page rendered its first dashboard answer" ;;
    *) fail "the page did not render a dashboard answer" ;;
  esac
  # The name is HTML-sensitive: wherever the page shows it, it must arrive as text. A page whose
  # first screen does not show the name at all passes this check with a note.
  case $report in
    *'"hostName":"Smoke <Host> & Co"'* | *'"text":"'*'Smoke <Host> & Co'*) ok "the page names the host, as text" ;;
    *'Smoke &lt;Host'* | *'Smoke  & Co'*) fail "the host name was shown as markup" ;;
    *) ok "the page's first screen does not show the host name" ;;
  esac
  if printf "%s" "$report" | grep -Eqi '"serverState":"started"|"text":".*started'; then
    ok "the page shows the server state \"started\""
  else
    fail "the page does not show the server state \"started\""
  fi
  png=$dir/report/window.png
  magic=$(od -An -tx1 -N8 "$png" 2>/dev/null | tr -d ' \n')
  if [ -s "$png" ] && [ "$magic" = "89504e470d0a1a0a" ]; then
    ok "snapshot $png ($(wc -c <"$png") bytes)"
  else
    fail "no PNG snapshot at $png"
  fi
}

EXTRA_ENV=

# 1. The page's report ends the run.
case=page
KEEP_OPEN=0
start_host
if wait_until '[ -f "$dir/report/page-report.json" ]' report; then
  check_report
else
  fail "no page report"
fi
check_exit

# 2 and 3. A termination signal ends the run, once the API answers and the page has rendered.
for sig in TERM INT; do
  case=$sig
  KEEP_OPEN=1
  start_host
  if wait_until 'api_index | grep -q "^$index_text"' api; then
    ok "the local API answers GET / inside the namespace"
  else
    fail "the local API did not answer: '$(api_index)'"
  fi
  if wait_until '[ -f "$dir/report/page-report.json" ]' report; then
    check_report
  else
    fail "no page report"
  fi
  if [ -f "$dir/rc" ]; then
    fail "the program ended before the signal"
  else
    kill -"$sig" "$(host_pid)"
  fi
  check_exit
  if grep -q "quitting on a termination signal" "$dir/output.log"; then
    ok "the shell took SIG$sig as a quit"
  else
    fail "SIG$sig was not handled by the shell"
  fi
done

# 4. Under a German desktop the program's texts stay in the C locale: the Date header of a reply
# is an HTTP date, not "Di, 15 Dez 2026 ...".
case=locale
if ! command -v localedef >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    fail "localedef is not installed (the locales package has it; under CI=true nothing is skipped)"
  else
    echo "skipped [$case]: localedef is not installed (the locales package has it)"
  fi
else
  locales=$out/locales
  mkdir -p "$locales"
  localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" >"$out/localedef.log" 2>&1
  # The case counts only when the locale really works in this environment.
  month=$(LOCPATH="$locales" LC_ALL=de_DE.UTF-8 date -u -d @0 +%B 2>/dev/null)
  if [ "$month" != "Januar" ]; then
    fail "the German locale could not be made (date says '$month'): $(cat "$out/localedef.log")"
  else
    ok "the German locale works here (date says '$month')"
    EXTRA_ENV="LOCPATH=$locales LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8"
    KEEP_OPEN=1
    start_host
    if wait_until 'api_index | grep -q "^$index_text"' api; then
      date_line=$(curl --noproxy '*' -s --max-time 2 -D - -o /dev/null "http://127.0.0.1:$port/" | tr -d '\r' |
        grep -i '^date:')
      if echo "$date_line" |
        grep -Eq '^[Dd]ate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$'; then
        ok "the reply's Date header is an HTTP date: $date_line"
      else
        fail "the reply's Date header is not an HTTP date: '$date_line'"
      fi
    else
      fail "the local API did not answer: '$(api_index)'"
    fi
    if wait_until '[ -f "$dir/report/page-report.json" ]' report; then
      check_report
    else
      fail "no page report"
    fi
    if [ -f "$dir/rc" ]; then
      fail "the program ended before the signal"
    else
      kill -TERM "$(host_pid)"
    fi
    check_exit
    EXTRA_ENV=
  fi
fi

# The program's process and every process descended from it (the web view's among them), one a
# line, found through the parent links in /proc/*/stat.
process_tree() {
  tree=" $1 "
  grown=1
  while [ $grown -eq 1 ]; do
    grown=0
    for stat in /proc/[0-9]*/stat; do
      line=$(cat "$stat" 2>/dev/null) || continue
      pid=${line%% *}
      # The name in parentheses may hold blanks: the fields after it are state, then parent.
      # shellcheck disable=SC2086
      set -- ${line##*) }
      case $tree in *" $pid "*) continue ;; esac
      case $tree in *" $2 "*) tree="$tree$pid " grown=1 ;; esac
    done
  done
  for pid in $tree; do echo "$pid"; done
}

# The socket inodes a process holds, one a line.
socket_inodes() {
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in socket:\[*\]) link=${link#socket:[}; echo "${link%]}" ;; esac
  done
}

# The inodes of the TCP sockets in this namespace (all of them the program's), and of those
# listening on the port.
tcp_inodes() {
  awk 'FNR > 1 { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
listening_inodes() {
  hex=$(printf '%04X' "$port")
  awk -v p=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# 5. The page restarts the host services once the web view's processes run. An approved phone
# then gets "/status" from the new server, only one socket listens on the port, the program holds
# it, and no other process of its tree holds that or any other socket of the program.
case=restart
KEEP_OPEN=1
EXTRA_ENV=QUOBEX_UI_SMOKE_RESTART=1
phone=smoke-phone-1
DEVICES_JSON='[{"deviceID":"'$phone'","name":"Smoke Phone","firstSeen":"2025-03-07T14:05:09Z","lastSeen":"2025-03-07T14:05:09Z","status":"approved"}]'
final_revision=4
start_host
if wait_until '[ -f "$dir/report/page-report.json" ]' report; then
  check_report
  case $report in
    *'"restarted":{"ok":true,"state":"started"'*) ok "the page's restart brought the services back" ;;
    *) fail "the page's restart did not bring the services back: $report" ;;
  esac
else
  fail "no page report"
fi
answer=$(curl --noproxy '*' -s --max-time 5 -H "X-API-Key: $key" -H "X-Device-ID: $phone" \
  "http://127.0.0.1:$port/status" 2>/dev/null)
case $answer in
  *'"status":"running"'*'"success":true'*) ok "the new server answers a phone's /status: $answer" ;;
  *) fail "no /status from the new server: '$answer'" ;;
esac
host=$(host_pid)
listening=$(listening_inodes)
if [ "$(echo "$listening" | grep -c .)" -eq 1 ]; then
  ok "one socket listens on port $port (inode $listening)"
else
  fail "listening on port $port: '$listening'"
fi
if socket_inodes "$host" | grep -qx "$listening"; then
  ok "the program holds the listening socket"
else
  fail "the program does not hold the listening socket $listening"
fi
ours=$(tcp_inodes)
children=0
names=
for pid in $(process_tree "$host"); do
  [ "$pid" = "$host" ] && continue
  children=$((children + 1))
  name=$(cat /proc/"$pid"/comm 2>/dev/null)
  names="$names $name"
  for inode in $(socket_inodes "$pid"); do
    if echo "$ours" | grep -qx "$inode"; then fail "$name ($pid) holds the program's socket $inode"; fi
  done
done
if [ $children -gt 0 ]; then
  ok "$children processes below the program hold none of its sockets:$names"
else
  fail "no process below the program was found (the web view runs in processes of its own)"
fi
kill -TERM "$host"
check_exit
EXTRA_ENV=
DEVICES_JSON=
final_revision=2

# 6. A desktop module that cannot be loaded (a folder in its place, beside a link to the program)
# ends the run after the host services started: one line naming the file, exit code 1, and the
# services stopped.
case=nomodule
bin=$out/$case-bin
mkdir -p "$bin/quobex-desktop.so"
if ln "$exe" "$bin/quobex-host" 2>/dev/null || cp "$exe" "$bin/quobex-host"; then
  program=$exe
  exe=$bin/quobex-host
  KEEP_OPEN=0
  start_host
  exe=$program
  if wait_until '[ -f "$dir/rc" ]' exit; then
    rc=$(cat "$dir/rc")
    if [ "$rc" = "1" ]; then ok "exit code 1"; else fail "exit code $rc"; fi
    lines=$(grep -c "could not load its desktop module $bin/quobex-desktop.so: ." "$dir/output.log")
    if [ "$lines" = "1" ]; then
      ok "one line names the module: $(grep "desktop module" "$dir/output.log")"
    else
      fail "$lines lines name the module: $(cat "$dir/output.log")"
    fi
    case $(cat "$dir/report/exit-status.json" 2>/dev/null) in
      *'"state":"stopped"'*'"revision":2'*) ok "the host services started and stopped" ;;
      *) fail "final server status: '$(cat "$dir/report/exit-status.json" 2>/dev/null)'" ;;
    esac
    if [ -e "$dir/report/page-report.json" ]; then fail "a page was shown without the module"; fi
  else
    fail "the program did not exit in time"
    kill -KILL "$(host_pid)" 2>/dev/null
  fi
else
  fail "cannot place the program in $bin"
fi
rm -f "$bin/quobex-host"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed; logs under $out/*/output.log"
  exit 1
fi
echo "all checks held"
