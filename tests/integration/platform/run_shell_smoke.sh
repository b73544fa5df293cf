#!/bin/sh
# Runs shell_smoke three times in a private X server (each later run checks that local storage
# outlived the one before, the last after a quit right after the write) and checks its screenshots.
# With "fit", runs it instead on small screens, each as a desktop with a panel and window shadows
# and the middle one also as a bare X server, where the window must fit (shell_smoke --fit). With
# "release", runs it once to hide the window until its web processes go and show it again.
#   run_shell_smoke.sh SHELL_SMOKE OUTPUT_DIR [fit|release]
# Skipped (tests/skip.sh) when xvfb-run is not installed.
set -u
exe=$1
out=$2
mode=${3:-}
. "$(dirname "$0")/../../skip.sh"
. "$(dirname "$0")/check_png.sh"

command -v xvfb-run >/dev/null 2>&1 || skip "xvfb-run is not installed: the window smoke test cannot run"

rm -rf "$out"
mkdir -p "$out/data" "$out/cache" "$out/config" "$out/runtime"
chmod 700 "$out/runtime"

# A private X display, private web-view data, and no desktop session to talk to. In sanitizer
# builds the leak check stays off: fontconfig and JavaScriptCore keep process-lifetime allocations.
# Both runs share the data folders, so the second sees what the first left in local storage.
# The file chooser keeps its size in GSettings: in memory here.
screen=1440x960
run() {
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" GSETTINGS_BACKEND=memory \
    XDG_DATA_HOME="$out/data" XDG_CACHE_HOME="$out/cache" XDG_CONFIG_HOME="$out/config" \
    XDG_RUNTIME_DIR="$out/runtime" \
    xvfb-run -a -s "-screen 0 ${screen}x24" "$exe" "$@"
}

if [ "$mode" = release ]; then
  run "$out/release" --release
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "shell_smoke --release exited with $rc"
    exit 1
  fi
  exit 0
fi

if [ "$mode" = fit ]; then
  # A 28-pixel panel, as many desktops have; "bare" is no window manager and no panel at all.
  for case in 1280x800:28 1366x768:28 1024x700:28 1366x768:bare; do
    screen=${case%%:*}
    panel=${case#*:}
    dir="$out/$screen-$panel"
    echo "== $screen, panel $panel"
    if [ "$panel" = bare ]; then
      run "$dir" --fit
    else
      run "$dir" --fit "$panel"
    fi
    rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "shell_smoke --fit on $screen ($panel) exited with $rc"
      exit 1
    fi
    check_png "$dir/screen.png"
    check_png "$dir/file-chooser.png"
  done
  exit 0
fi

run "$out/first"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "shell_smoke exited with $rc"
  exit 1
fi

stored=$(cat "$out/first/local-storage-value.txt" 2>/dev/null)
if [ -z "$stored" ]; then
  echo "the first run left no local storage value"
  exit 1
fi
echo "reopening over the same data folders; local storage should hold $stored"
run "$out/second" --reopen "$stored"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "shell_smoke (reopened) exited with $rc"
  exit 1
fi

# The second run quit right after writing: that value must be kept too.
stored=$(cat "$out/second/local-storage-value.txt" 2>/dev/null)
echo "reopening again; local storage should hold $stored, written just before the last quit"
run "$out/third" --reopen "$stored"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "shell_smoke (reopened twice) exited with $rc"
  exit 1
fi

# The pictures are for people to look at; here only that each is a PNG.
count=0
for png in "$out"/first/*.png; do
  [ -e "$png" ] || continue
  check_png "$png"
  count=$((count + 1))
done
if [ "$count" -eq 0 ]; then
  echo "no screenshot under $out/first"
  exit 1
fi
