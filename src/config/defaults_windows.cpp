/*
 * Builds the table of built-in commands and sensors in memory, afresh on each call, so a caller
 * may change its copy freely. Each row goes through one local helper. The Linux table starts from
 * this result and overwrites it by index, so the order of rows matters beyond this platform.
 */
#include "config/defaults.h"

namespace quobex::config {

std::vector<models::Command> defaultCommandsWindows() {
  // Keeps each row down to the five values that differ; every default starts enabled.
  auto make = [](const char* id, const char* name, const char* command, const char* kind, bool confirm) {
    models::Command c;
    c.id = id;
    c.name = name;
    c.command = command;
    c.kind = kind;
    c.requiresConfirmation = confirm;
    c.isEnabled = true;
    return c;
  };
  // Inserting, removing or moving a row shifts the indexes that the Linux table relies on. In the
  // memory row, Windows reports kilobytes, so dividing by 1MB (1048576) gives gigabytes: 8388608
  // becomes 8.0. The disk row starts from bytes and therefore divides by 1GB.
  return {
      make("A3A4E5DF-A2F3-4B88-B229-61CA179F5F10", "Current User", "whoami", "command", false),
      make("A3A4E5DF-A2F3-4B88-B229-61CA179F5F11", "Computer Name", "hostname", "command", false),
      make("A3A4E5DF-A2F3-4B88-B229-61CA179F5F12", "Calc open", "start calc", "command", false),
      make("A3A4E5DF-A2F3-4B88-B229-61CA179F5F13", "Calc close", "taskkill /IM CalculatorApp.exe /F",
           "command", true),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F20", "Sensor - Current User", "whoami", "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F21", "Sensor - Computer Name", "hostname", "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F22", "Windows Uptime",
           "powershell:(Get-CimInstance Win32_OperatingSystem | ForEach-Object { $u = (Get-Date) - "
           "$_.LastBootUpTime; '{0} days {1} hours {2} mins' -f $u.Days, $u.Hours, $u.Minutes })",
           "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F23", "Windows Version", "ver", "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F24", "Memory Free",
           "powershell:(Get-CimInstance Win32_OperatingSystem | ForEach-Object { '{0:N1} GB free of {1:N1} "
           "GB' "
           "-f ($_.FreePhysicalMemory / 1MB), ($_.TotalVisibleMemorySize / 1MB) })",
           "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F25", "Disk C Free",
           "powershell:(Get-PSDrive -Name C | ForEach-Object { '{0:N1} GB free of {1:N1} GB' -f ($_.Free / "
           "1GB), "
           "(($_.Used + $_.Free) / 1GB) })",
           "sensor", false),
      make("B3A4E5DF-A2F3-4B88-B229-61CA179F5F26", "IP Configuration", "ipconfig", "sensor", false),
  };
}

}  // namespace quobex::config
