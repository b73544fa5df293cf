/*
 * Derives the Linux command table from the Windows one, so IDs, kinds and confirmation flags have
 * a single source. Shell text and three names are replaced by row position, which ties the order
 * of both tables together.
 */
#include "base/random.h"
#include "config/defaults.h"

namespace quobex::config {

std::vector<models::Command> defaultCommandsLinux() {
  // Same rows as the Windows table; each command does the same job with the tools every Linux
  // desktop has.
  std::vector<models::Command> table = defaultCommandsWindows();
  // One entry per Windows row, in the same order. Linux keeps 15 characters of a process name,
  // hence "gnome-calculato" beside the full name in the pkill pattern.
  const char* linux_commands[] = {
      "whoami",
      "hostname",
      "setsid -f sh -c 'gnome-calculator || kcalc || galculator || xcalc' >/dev/null 2>&1",
      "pkill -x 'gnome-calculato|gnome-calculator|kcalc|galculator|xcalc'",
      "whoami",
      "hostname",
      "awk '{s=int($1); printf \"%d days %d hours %d mins\\n\", s/86400, (s%86400)/3600, (s%3600)/60}' "
      "/proc/uptime",
      ". /etc/os-release && printf '%s (%s %s)\\n' \"$PRETTY_NAME\" \"$(uname -s)\" \"$(uname -r)\"",
      "free -b | awk '/^Mem:/ {printf \"%.1f GB free of %.1f GB\\n\", $7/1073741824, $2/1073741824}'",
      "df -B1 / | awk 'NR==2 {printf \"%.1f GB free of %.1f GB\\n\", $4/1073741824, ($3+$4)/1073741824}'",
      "ip -brief address show",
  };
  // The bound is the Windows table's size, so a row added there needs its entry above too.
  for (std::size_t i = 0; i < table.size(); ++i) table[i].command = linux_commands[i];
  table[6].name = "System Uptime";
  table[7].name = "System Version";
  table[9].name = "Disk / Free";
  return table;
}

std::vector<models::Command> defaultCommands() { return defaultCommandsLinux(); }

std::string newDefaultAPIKey() { return random::hex(16); }

}  // namespace quobex::config
