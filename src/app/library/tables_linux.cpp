#include <string>
#include <tuple>

#include "app/library/tables.h"
#include "appinfo/appinfo.h"
#include "runner/param_quoting.h"

namespace quobex::app {

namespace {

// The user's Downloads folder as the desktop names it, else ~/Downloads, in $d.
constexpr std::string_view kDownloadsDir =
    R"sh(d=$(xdg-user-dir DOWNLOAD 2>/dev/null); [ -n "$d" ] && [ "$d" != "$HOME" ] || d="$HOME/Downloads"; )sh";

std::string needs(std::string_view tool, std::string_view missing) { return requireTool(tool, missing); }

}  // namespace

std::string requireTool(std::string_view tool, std::string_view missing) {
  return "command -v " + std::string(tool) + " >/dev/null 2>&1 || { echo '" + std::string(missing) +
         "' >&2; exit 1; }; ";
}

std::vector<CommandLibraryItem> libraryItemsLinux(std::string_view publicIPEchoURL) {
  // The same rows as the Windows table; each command does the same job with the tools of a Linux
  // desktop, and says what is missing when none of them is there.
  std::vector<CommandLibraryItem> table = libraryItemsWindows(publicIPEchoURL);
  const std::string url = runner::shSingleQuoted(publicIPEchoURL);
  const std::string downloads(kDownloadsDir);
  const std::string
      commands[] =
          {
              // Apps & URLs
              needs("xdg-open", "Opening web addresses needs xdg-open (xdg-utils).") + R"sh(xdg-open '{params}')sh",
              needs("xdg-open", "Opening files and folders needs xdg-open (xdg-utils).") +
                  R"sh(xdg-open '{params}')sh",
              downloads + needs("xdg-open", "Opening the Downloads folder needs xdg-open (xdg-utils).") +
                  R"sh(xdg-open "$d")sh",
              R"sh(for app in gnome-control-center systemsettings xfce4-settings-manager cinnamon-settings mate-control-center lxqt-config; do if command -v "$app" >/dev/null 2>&1; then setsid -f "$app" >/dev/null 2>&1; exit 0; fi; done; echo 'No settings application of the desktop was found.' >&2; exit 1)sh",
              // System Controls
              R"sh(loginctl lock-session 2>/dev/null || xdg-screensaver lock 2>/dev/null || { echo 'Locking the session needs loginctl (systemd-logind) or xdg-screensaver with a screen locker.' >&2; exit 1; })sh",
              R"sh(if command -v wmctrl >/dev/null 2>&1; then wmctrl -k on; elif command -v xdotool >/dev/null 2>&1; then xdotool key super+d; else echo 'Showing the desktop needs wmctrl or xdotool.' >&2; exit 1; fi)sh",
              // Notifications & Speech
              R"sh(if command -v canberra-gtk-play >/dev/null 2>&1; then canberra-gtk-play -i dialog-warning; elif command -v paplay >/dev/null 2>&1 && [ -r /usr/share/sounds/freedesktop/stereo/dialog-warning.oga ]; then paplay /usr/share/sounds/freedesktop/stereo/dialog-warning.oga; else echo 'Playing the alert sound needs canberra-gtk-play, or paplay and the freedesktop sound theme.' >&2; exit 1; fi)sh",
              R"sh(if command -v spd-say >/dev/null 2>&1; then spd-say -w -- '{params}'; elif command -v espeak-ng >/dev/null 2>&1; then espeak-ng -- '{params}'; else echo 'Speaking needs spd-say (speech-dispatcher) or espeak-ng.' >&2; exit 1; fi)sh",
              // Clipboard
              R"sh(if [ -n "$WAYLAND_DISPLAY" ] && command -v wl-copy >/dev/null 2>&1; then printf '%s' '{params}' | wl-copy; elif command -v xclip >/dev/null 2>&1; then printf '%s' '{params}' | xclip -selection clipboard; elif command -v xsel >/dev/null 2>&1; then printf '%s' '{params}' | xsel --clipboard --input; else echo 'Copying to the clipboard needs wl-copy, xclip or xsel.' >&2; exit 1; fi)sh",
              // System
              R"sh(awk '{s=int($1); printf "%d days %d hours %d mins\n", s/86400, (s%86400)/3600, (s%3600)/60}' /proc/uptime)sh",
              R"sh(. /etc/os-release && printf 'Caption        : %s\nVersion        : %s\nOSArchitecture : %s\n' "$PRETTY_NAME" "$(uname -sr)" "$(uname -m)")sh",
              R"sh({ head -n 1 /proc/stat; sleep 1; head -n 1 /proc/stat; } | awk '{idle=$5+$6; total=0; for (i=2; i<=NF; i++) total+=$i; if (NR==1) {idle0=idle; total0=total} else printf "%.1f%%\n", (total==total0) ? 0 : 100*(1-(idle-idle0)/(total-total0))}')sh",
              R"sh(awk '/^MemAvailable:/ {a=$2} /^MemTotal:/ {t=$2} END {printf "%.1f GB free of %.1f GB\n", a/1048576, t/1048576}' /proc/meminfo)sh",
              R"sh(df -B1 / | awk 'NR==2 {printf "%.1f GB free of %.1f GB\n", $4/1073741824, ($3+$4)/1073741824}')sh",
              R"sh(found=; for b in /sys/class/power_supply/BAT*; do [ -r "$b/capacity" ] || continue; found=1; printf '%s%% (status %s)\n' "$(cat "$b/capacity")" "$(cat "$b/status" 2>/dev/null)"; done; [ -n "$found" ] || echo 'No battery detected')sh",
              needs("ps", "Listing processes needs ps (procps).") +
                  R"sh(ps -e -o comm=Name -o time=CPU -o pid=Id --sort=-time | head -n 11)sh",
              needs("ps", "Listing processes needs ps (procps).") + R"sh(ps -e -o rss=,pid=,comm= --sort=-rss | head -n 10 | awk 'BEGIN {printf "%-25s %10s %8s\n", "Name", "MemoryMB", "Id"} {name=$3; for (i=4; i<=NF; i++) name=name " " $i; printf "%-25s %10.1f %8s\n", name, $1/1024, $2}')sh",
              // Network
              needs("ip", "Listing addresses needs ip (iproute2).") + R"sh(ip -4 -o address show | awk 'BEGIN {printf "%-16s %s\n", "InterfaceAlias", "IPAddress"} {split($4, a, "/"); if (a[1] !~ /^169\.254\./ && a[1] != "127.0.0.1") printf "%-16s %s\n", $2, a[1]}')sh",
              "if command -v curl >/dev/null 2>&1; then curl -fsS --max-time 8 " + url +
                  "; elif command -v wget >/dev/null 2>&1; then wget -qO- -T 8 " + url +
                  "; else echo 'Asking for the public address needs curl or wget.' >&2; exit 1; fi",
              needs("ss", "Listing ports needs ss (iproute2).") + R"sh(ss -Hltnp | awk '{n=split($4, a, ":"); port=a[n]; printf "%s %s %s\n", substr($4, 1, length($4)-length(port)-1), port, ($6 == "" ? "-" : $6)}' | sort -k2,2n | awk 'BEGIN {printf "%-40s %-10s %s\n", "LocalAddress", "LocalPort", "OwningProcess"} {printf "%-40s %-10s %s\n", $1, $2, $3}')sh",
              R"sh(if command -v nmcli >/dev/null 2>&1; then nmcli -f DEVICE,TYPE,STATE,CONNECTION device status | awk 'NR==1 || $2=="wifi"'; nmcli -f IN-USE,SSID,CHAN,RATE,SIGNAL,SECURITY device wifi list --rescan no | awk 'NR==1 || $1=="*"'; elif command -v iw >/dev/null 2>&1; then for i in $(iw dev | awk '$1=="Interface" {print $2}'); do iw dev "$i" link; done; else echo 'Wi-Fi details need NetworkManager (nmcli) or iw.' >&2; exit 1; fi)sh",
              needs("ping", "Pinging needs ping (iputils-ping).") + R"sh(ping -c 4 {params})sh",
              R"sh(if command -v host >/dev/null 2>&1; then host {params}; else getent hosts {params}; fi)sh",
              // Clipboard
              R"sh(if [ -n "$WAYLAND_DISPLAY" ] && command -v wl-paste >/dev/null 2>&1; then wl-paste --no-newline; elif command -v xclip >/dev/null 2>&1; then xclip -selection clipboard -o; elif command -v xsel >/dev/null 2>&1; then xsel --clipboard --output; else echo 'Reading the clipboard needs wl-paste, xclip or xsel.' >&2; exit 1; fi)sh",
              // Files
              downloads +
                  R"sh(find "$d" -mindepth 1 -maxdepth 1 -printf '%T@\t%f\t%s\t%TY-%Tm-%Td %TH:%TM\n' | sort -rn | head -n 20 | cut -f 2- | awk -F '\t' 'BEGIN {printf "%-40s %12s %s\n", "Name", "Length", "LastWriteTime"} {printf "%-40s %12s %s\n", $1, $2, $3}')sh",
              R"sh(find "$HOME" -type f -iname "*{params}*" 2>/dev/null | head -n 20)sh",
              downloads + R"sh(find "$d" -type f -mmin -1440 2>/dev/null | wc -l)sh",
              // Developer Tools
              needs("git", "Git (git) is not installed.") + R"sh(git --version)sh",
              needs("pwsh", "PowerShell (pwsh) is not installed.") +
                  R"sh(pwsh -NoProfile -Command '$PSVersionTable.PSVersion.ToString()')sh",
              needs("docker", "Docker (docker) is not installed.") +
                  R"sh(docker ps --format "table {{.Names}}\t{{.Status}}\t{{.Image}}")sh",
              // Identity
              R"sh(printf '%s@%s\n' "$(id -un)" "$(uname -n)")sh",
              // Time & Date
              R"sh(date '+%A, %d %B %Y %H:%M:%S')sh",
              R"sh(tz=$(timedatectl show --property=Timezone --value 2>/dev/null); [ -n "$tz" ] || tz=$(cat /etc/timezone 2>/dev/null); [ -n "$tz" ] || tz=$(readlink /etc/localtime | sed 's|.*/zoneinfo/||'); printf '%s (UTC%s)\n' "${tz:-unknown}" "$(date +%:z)")sh",
          };
  // Only the details that name Windows change.
  const std::pair<int, const char*> details[] = {
      {1, "Opens a supplied file or folder with its default application on the system."},
      {3, "Opens the settings application of the system."},
      {4, "Locks the current session of the system."},
      {6, "Plays the standard exclamation sound of the system."},
      {7, "Speaks the supplied text using the speech synthesizer of the system."},
      {8, "Copies supplied text to the clipboard of the system."},
      {9, "Reports how long the system has been running."},
      {10, "Reports the edition, version and architecture of the system."},
      {13, "Reports free and total space on the root file system (/) of the system."},
      {20, "Shows current Wi-Fi interface and connection details of the system."},
      {23, "Returns the current text content of the clipboard of the system."},
      {28, "Reports the active PowerShell version of the system, when PowerShell is available."},
      {30, "Reports the signed-in user name and the computer name of the system, as user@host."},
      {32, "Reports the active time zone of the system."},
  };
  // The rows that name Windows.
  const std::tuple<int, const char*, const char*> names[] = {
      {3, "Open System Settings", "open settings"},
      {9, "System Uptime", "computer uptime"},
      {10, "System Version", "system version"},
  };
  static_assert(std::size(commands) == 33);
  for (std::size_t i = 0; i < table.size() && i < std::size(commands); ++i) table[i].command = commands[i];
  for (const auto& [row, name, voice] : names) {
    table[static_cast<std::size_t>(row)].name = name;
    table[static_cast<std::size_t>(row)].voice = voice;
  }
  for (const auto& [row, text] : details) table[static_cast<std::size_t>(row)].details = text;
  return table;
}

std::vector<CommandLibraryItem> platformCommandLibraryItems() {
  return libraryItemsLinux(appinfo::currentInstallation().publicIPEchoURL);
}

}  // namespace quobex::app
