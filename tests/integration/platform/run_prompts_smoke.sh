#!/bin/sh
# Runs a smoke program that drives real GTK windows (the prompts, close-to-tray) in a private X
# server, and checks that the screenshots it was to keep were written.
#   run_prompts_smoke.sh PROGRAM OUTPUT_DIR SCREENSHOT...
# Skipped (tests/skip.sh) when xvfb-run is not installed.
set -u
exe=$1
out=$2
shift 2
. "$(dirname "$0")/../../skip.sh"
. "$(dirname "$0")/check_png.sh"

command -v xvfb-run >/dev/null 2>&1 || skip "xvfb-run is not installed: $(basename "$exe") cannot run"

rm -rf "$out"
mkdir -p "$out/data" "$out/cache" "$out/config" "$out/runtime"
chmod 700 "$out/runtime"

# A private X display and private folders, and no desktop session to talk to. In sanitizer
# builds the leak check stays off: fontconfig and JavaScriptCore keep process-lifetime allocations.
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  XDG_DATA_HOME="$out/data" XDG_CACHE_HOME="$out/cache" XDG_CONFIG_HOME="$out/config" \
  XDG_RUNTIME_DIR="$out/runtime" \
  xvfb-run -a -s "-screen 0 1440x960x24" "$exe" "$out"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "$(basename "$exe") exited with $rc"
  exit 1
fi

# The screenshots are artefacts: each must exist and be a PNG image.
for name in "$@"; do
  check_png "$out/$name.png"
done
