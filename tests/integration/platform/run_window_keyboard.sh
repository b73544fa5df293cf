#!/bin/sh
# Runs window_keyboard against the real program: a private network namespace (the local API
# listens there), a private X server of 1366x768 and a private session bus on which the
# accessibility bus is started on demand, with the toolkit's accessibility bridge left on.
#   run_window_keyboard.sh QUOBEX_HOST DRIVER OUTPUT_DIR
# Skipped (tests/skip.sh) when a tool it needs is missing or no namespace can be made.
set -u
. "$(dirname "$0")/../../skip.sh"
. "$(dirname "$0")/check_png.sh"
. "$(dirname "$0")/reader_session.sh"
exe=$(abs "$1")
driver=$(abs "$2")
out=$(abs "$3")

enter_private_namespace WINDOW_KEYBOARD_INSIDE xvfb-run dbus-run-session unshare ip xdotool curl -- "$@"

port=18767
key=window-keyboard-key-0123456789
rm -rf "$out"
mkdir -p "$out/data" "$out/home/.config" "$out/home/.local/share" "$out/home/.cache" "$out/runtime"
chmod 700 "$out/runtime"
cat >"$out/data/config.json" <<JSON
{
  "port": $port,
  "apiKeys": ["$key"],
  "advertiseForIOS": false,
  "commands": [{"id": "KEYBOARD-HELLO", "name": "Say hello", "command": "echo hello", "kind": "command", "isEnabled": true}]
}
JSON
# The open chooser starts in the program's folder, not among the recent files: there a typed path
# is not what Enter opens (the export has just made the exported file a recent one).
mkdir -p "$out/home/.config/glib-2.0/settings"
printf "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n" >"$out/home/.config/glib-2.0/settings/keyfile"
# A close hides the window at once: the notice has its own test.
printf '{\n  "dontShowAgain": true\n}' >"$out/data/tray-close-notice.json"

# NO_AT_BRIDGE must be unset: the bridge is what a screen reader reads. In sanitizer builds the
# leak check stays off: fontconfig and JavaScriptCore keep process-lifetime allocations.
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE -u AT_SPI_BUS_ADDRESS \
  -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
  GDK_BACKEND=x11 GSETTINGS_BACKEND=keyfile ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" XDG_DATA_HOME="$out/home/.local/share" \
  XDG_CACHE_HOME="$out/home/.cache" XDG_RUNTIME_DIR="$out/runtime" \
  xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- "$driver" "$exe" "$out/data" "$out" "$port" "$key"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "window_keyboard exited with $rc; the program's output:"
  tail -40 "$out/host.log" 2>/dev/null
  exit 1
fi
for name in first_run_question after_not_now export_chooser import_dialog developer_page back_from_tray device_approved; do
  check_png "$out/$name.png"
done
