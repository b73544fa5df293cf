#!/bin/sh
# Runs page_screen_reader against the real program: a private network namespace (the local API
# listens there), a private X server of 1366x768 and a private session bus on which the
# accessibility bus is started on demand, with the toolkit's accessibility bridge left on.
#   run_page_screen_reader.sh QUOBEX_HOST DRIVER OUTPUT_DIR
# Skipped (tests/skip.sh) when a tool it needs is missing or no namespace can be made.
set -u
. "$(dirname "$0")/../../skip.sh"
. "$(dirname "$0")/check_png.sh"
. "$(dirname "$0")/reader_session.sh"
exe=$(abs "$1")
driver=$(abs "$2")
out=$(abs "$3")

enter_private_namespace PAGE_READER_INSIDE xvfb-run dbus-run-session unshare ip -- "$@"

rm -rf "$out"
mkdir -p "$out/data" "$out/home/.config" "$out/home/.local/share" "$out/home/.cache" "$out/runtime"
chmod 700 "$out/runtime"
# One command that takes parameters; the account prompt already answered.
cat >"$out/data/config.json" <<JSON
{
  "port": 18767,
  "apiKeys": ["page-reader-key-0123456789"],
  "advertiseForIOS": false,
  "commands": [
    {"id": "SAY-HELLO", "name": "Say Hello", "command": "echo hello {params}", "kind": "command",
     "isEnabled": true, "allowParameters": true}
  ]
}
JSON
printf '{\n  "promptChoiceMade": true\n}' >"$out/data/account-preferences.cloudflare.json"

# NO_AT_BRIDGE must be unset: the bridge is what a screen reader reads.
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE -u AT_SPI_BUS_ADDRESS \
  -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY \
  GDK_BACKEND=x11 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  HOME="$out/home" XDG_CONFIG_HOME="$out/home/.config" XDG_DATA_HOME="$out/home/.local/share" \
  XDG_CACHE_HOME="$out/home/.cache" XDG_RUNTIME_DIR="$out/runtime" \
  xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- "$driver" "$exe" "$out/data" "$out"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "page_screen_reader exited with $rc; the program's output:"
  tail -40 "$out/host.log" 2>/dev/null
  exit 1
fi
for name in main_window confirm_remove parameter_prompt editor_test_result run_result; do
  check_png "$out/$name.png"
done
