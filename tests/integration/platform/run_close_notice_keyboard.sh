#!/bin/sh
# Runs close_notice_keyboard against the real program: a private network namespace (the local API
# listens there), a private X server of 1366x768 and a private session bus on which the
# accessibility bus is started on demand, with the toolkit's accessibility bridge left on.
# With "--show-window-action ENTRY" after them, the driver brings the window back from the tray
# through the desktop entry's window action instead.
#   run_close_notice_keyboard.sh QUOBEX_HOST DRIVER OUTPUT_DIR [--show-window-action ENTRY]
# Skipped (tests/skip.sh) when a tool it needs is missing or no namespace can be made.
set -u
. "$(dirname "$0")/../../skip.sh"
. "$(dirname "$0")/check_png.sh"
. "$(dirname "$0")/reader_session.sh"
exe=$(abs "$1")
driver=$(abs "$2")
out=$(abs "$3")

enter_private_namespace NOTICE_KEYBOARD_INSIDE xvfb-run dbus-run-session unshare ip -- "$@"

shift 3
pictures="main_window choice_open notice_open notice_quit_focused"
if [ "${1:-}" = --show-window-action ]; then
  set -- "$1" "$(abs "$2")"
  pictures="window_shown_by_action"
fi

rm -rf "$out"
mkdir -p "$out/data" "$out/home/.config" "$out/home/.local/share" "$out/home/.cache" "$out/runtime"
chmod 700 "$out/runtime"
cat >"$out/data/config.json" <<JSON
{
  "port": 18766,
  "apiKeys": ["notice-keyboard-key-0123456789"],
  "advertiseForIOS": false
}
JSON

# NO_AT_BRIDGE must be unset: the bridge is what a screen reader reads. In sanitizer builds the
# leak check stays off: fontconfig and JavaScriptCore keep process-lifetime allocations.
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE -u AT_SPI_BUS_ADDRESS \
  -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
  GDK_BACKEND=x11 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" XDG_DATA_HOME="$out/home/.local/share" \
  XDG_CACHE_HOME="$out/home/.cache" XDG_RUNTIME_DIR="$out/runtime" \
  xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- "$driver" "$exe" "$out/data" "$out" "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "close_notice_keyboard exited with $rc; the program's output:"
  cat "$out/host.log" 2>/dev/null | tail -40
  exit 1
fi
for name in $pictures; do
  check_png "$out/$name.png"
done
