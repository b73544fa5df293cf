#!/bin/sh
# Installs the built program into a temporary prefix and checks what a desktop needs: the program,
# its desktop module (whose every symbol the program or a library resolves), a valid desktop entry
# that starts it, names its icon and offers the window action, and the icon; then that --version
# and --help answer without a display and start nothing.
# Arguments: the build folder, the cmake program.
set -eu
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

program="$prefix/bin/quobex-host"
entry="$prefix/share/applications/quobex-host.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/quobex-host.svg"
[ -x "$program" ] || fail "no program at $program"
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"

# The window lives in a module loaded from the library folder; the program itself maps no toolkit.
modules=$(find "$prefix" -name quobex-desktop.so)
[ "$(echo "$modules" | grep -c .)" -eq 1 ] || fail "not one desktop module under the prefix: '$modules'"
case $modules in "$prefix"/lib*/quobex-host/quobex-desktop.so) ;; *) fail "the module is not in the library folder: $modules" ;; esac
if ldd "$program" | grep -Eq 'libgtk-3|libwebkit2gtk'; then fail "the program links GTK or WebKit itself"; fi
command -v nm >/dev/null 2>&1 || fail "nm is missing (binutils)"
# What the module leaves undefined, the program (its exported core) or a shared library defines.
defined=$(mktemp)
# One nm for all of them: one per library takes half a minute.
nm -D --defined-only "$program" $(ldd "$program" "$modules" | awk '/=> \//{ print $3 } /^\t\//{ print $1 }' | sort -u) \
  2>/dev/null | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }' | sort -u >"$defined"
missing=$(nm -D --undefined-only "$modules" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u |
  comm -23 - "$defined")
rm -f "$defined"
[ -z "$missing" ] || fail "the module needs symbols nothing defines: $missing"

command -v desktop-file-validate >/dev/null 2>&1 || fail "desktop-file-validate is missing (desktop-file-utils)"
desktop-file-validate "$entry" || fail "desktop-file-validate rejected $entry"
grep -qx "Exec=$program" "$entry" || fail "the entry does not start $program: $(grep '^Exec=' "$entry")"
grep -qx "Icon=quobex-host" "$entry" || fail "the entry names another icon"
# The window action that menus and launchers list: the program asked to show the running window.
grep -qx "Actions=open-window;" "$entry" || fail "the entry lists no window action: $(grep '^Actions=' "$entry")"
action=$(awk '/^\[/ { group = $0; next } group == "[Desktop Action open-window]" { print }' "$entry")
echo "$action" | grep -qx "Name=Open Quobex Host window" || fail "the window action is misnamed: $action"
echo "$action" | grep -qx "Exec=$program --show-window" || fail "the window action runs: $action"
# The window's WM_CLASS class: GTK's program class, the program name with its first letter upper-cased.
grep -qx "StartupWMClass=Quobex-host" "$entry" || fail "StartupWMClass does not match the window"
grep -q "<svg" "$icon" || fail "the icon is not an SVG picture"

# No display of any kind and a private home: nothing may start or be written.
home="$prefix/home"
mkdir -p "$home"
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR= "$program" "$@"
}
version=$(cd "$home" && run --version) || fail "--version exited $?"
echo "$version" | grep -Eq '^Quobex Host [0-9]+\.[0-9]+\.[0-9]+ \(build [^)]+\)$' || fail "--version printed: $version"
usage=$(cd "$home" && run --help) || fail "--help exited $?"
echo "$usage" | grep -q '^Usage: quobex-host' || fail "--help printed: $usage"
echo "$usage" | grep -q -- '--version' || fail "--help does not list --version"
echo "$usage" | grep -q -- '--show-window' || fail "--help does not list --show-window"
[ -z "$(ls -A "$home")" ] || fail "the information options wrote: $(ls -A "$home")"
echo "install_test: ok"
