/*
 * Builds the ready-made list of command library entries for Windows. libraryItemsWindows returns
 * one literal list, in which each row passes through entry() to become a CommandLibraryItem; the
 * commands are only text here and nothing is run. Rows either act on the computer or report
 * something about it, and the kind value tells the two apart. The one piece of outside data, the
 * address of the public IP echo service, goes through powerShellQuoted before it joins a
 * PowerShell command. The functions share no state, so they need no set order of calls.
 */
#include <string>

#include "app/library/tables.h"

namespace quobex::app {

namespace {

// Category, name, kind and voice are all plain const char* parameters, so the compiler accepts
// them swapped; check the order by eye when adding a row. It also differs from the order of the
// struct's members. The command and details parameters are strings taken by value because the
// public IP row builds both by concatenation, while the other rows pass literals.
CommandLibraryItem entry(const char* category, const char* name, const char* kind, bool parameter,
                         const char* voice, std::string command, std::string details) {
  // Designated initialisers must follow the order in which CommandLibraryItem declares its
  // members, so reordering the struct means reordering these lines too. Moving command and details
  // hands over their buffers instead of copying the text a second time.
  return {.category = category,
          .name = name,
          .command = std::move(command),
          .voice = voice,
          .kind = kind,
          .allowParameters = parameter,
          .details = std::move(details)};
}

// A PowerShell single-quoted literal.
std::string powerShellQuoted(std::string_view s) {
  // The opening quote is written first, so an empty input still gives a complete literal, two
  // quotes with nothing between them, and the command around it keeps its shape.
  std::string out = "'";
  // Working byte by byte leaves UTF-8 text intact, because no byte of a multi-byte character
  // equals the ASCII quote.
  for (char c : s) {
    // Inside a single-quoted literal PowerShell reads two quotes as one, so doubling keeps a quote
    // in the text from ending the literal early: a'b becomes 'a''b'. Dollar signs and backticks
    // need no change, since PowerShell does not expand them in this kind of literal.
    if (c == '\'') out += '\'';
    out += c;
  }
  // The result carries its own quotes, so the caller inserts it bare, as the public IP row does
  // after -Uri.
  return out + "'";
}

}  // namespace

// The address is used twice, quoted in the command and plain in the description, so the text shown
// to the user names the same service that is called. Both uses copy it, so the view need only stay
// valid during this call. Commands that begin with powershell: hold PowerShell source, while the
// others, such as ping, netsh and docker, name a program with its arguments.
std::vector<CommandLibraryItem> libraryItemsWindows(std::string_view publicIPEchoURL) {
  // This flag and the {params} placeholder go together: rows marked P contain it and rows marked N
  // do not. They are written separately and nothing here compares them, so change both at once.
  constexpr bool P = true;   // takes a parameter
  constexpr bool N = false;  // takes none
  // Marks rows that do something, such as locking the session or copying text. The clipboard has
  // one row of each kind: writing it is a command, reading it is a sensor.
  const char* C = "command";
  const char* S = "sensor";
  // Units differ between rows. Win32_OperatingSystem gives memory in kilobytes, so dividing by 1MB
  // (1048576) yields gigabytes: 8388608 shows as 8.0. Get-PSDrive gives bytes, so that row divides
  // by 1GB and adds Used and Free for the total. Uptime prints the parts of one time span, so 49
  // hours 30 minutes reads 2 days 1 hours 30 mins. Adjacent C++ literals join without a space, so
  // a command split over lines must carry its own space at the break.
  return {
      entry("Apps & URLs", "Open Website", C, P, "open website", "powershell:Start-Process '{params}'",
            "Opens the supplied web address in the default browser."),
      entry("Apps & URLs", "Open File or Folder", C, P, "open file", "powershell:Start-Process '{params}'",
            "Opens a supplied file or folder with its default Windows application."),
      entry("Apps & URLs", "Open Downloads", C, N, "open downloads",
            "powershell:Start-Process (Join-Path $env:USERPROFILE 'Downloads')",
            "Opens the current user's Downloads folder."),
      entry("Apps & URLs", "Open Windows Settings", C, N, "open settings",
            "powershell:Start-Process 'ms-settings:'", "Opens the Windows Settings application."),
      entry("System Controls", "Lock Workstation", C, N, "lock computer",
            "rundll32.exe user32.dll,LockWorkStation", "Locks the current Windows session."),
      entry("System Controls", "Show Desktop", C, N, "show desktop",
            "powershell:(New-Object -ComObject Shell.Application).MinimizeAll()",
            "Minimizes all open windows to show the desktop."),
      entry("Notifications & Speech", "Play Alert Sound", C, N, "play alert sound",
            "powershell:[System.Media.SystemSounds]::Exclamation.Play()",
            "Plays the standard Windows exclamation sound."),
      entry("Notifications & Speech", "Speak Text", C, P, "speak",
            "powershell:Add-Type -AssemblyName System.Speech; (New-Object "
            "System.Speech.Synthesis.SpeechSynthesizer).Speak('{params}')",
            "Speaks the supplied text using the Windows speech synthesizer."),
      entry("Clipboard", "Copy Text to Clipboard", C, P, "copy text",
            "powershell:Set-Clipboard -Value '{params}'", "Copies supplied text to the Windows clipboard."),
      entry("System", "Windows Uptime", S, N, "computer uptime",
            "powershell:$u = (Get-Date) - (Get-CimInstance Win32_OperatingSystem).LastBootUpTime; "
            "'{0} days {1} hours {2} mins' -f $u.Days, $u.Hours, $u.Minutes",
            "Reports how long Windows has been running."),
      entry("System", "Windows Version", S, N, "windows version",
            "powershell:Get-CimInstance Win32_OperatingSystem | Select-Object Caption, Version, "
            "OSArchitecture | "
            "Format-List",
            "Reports the Windows edition, version and architecture."),
      entry("System", "CPU Load", S, N, "cpu load",
            "powershell:'{0:N1}%' -f (Get-CimInstance Win32_Processor | Measure-Object -Property "
            "LoadPercentage "
            "-Average).Average",
            "Reports the current average CPU load."),
      entry("System", "Memory Available", S, N, "memory available",
            "powershell:$os = Get-CimInstance Win32_OperatingSystem; '{0:N1} GB free of {1:N1} GB' -f "
            "($os.FreePhysicalMemory / 1MB), ($os.TotalVisibleMemorySize / 1MB)",
            "Reports free and total physical memory."),
      entry("System", "System Drive Space", S, N, "disk space",
            "powershell:$d = Get-PSDrive -Name ($env:SystemDrive.TrimEnd(':')); '{0:N1} GB free of {1:N1} "
            "GB' -f "
            "($d.Free / 1GB), (($d.Used + $d.Free) / 1GB)",
            "Reports free and total space on the Windows system drive."),
      entry("System", "Battery Status", S, N, "battery status",
            "powershell:$b = Get-CimInstance Win32_Battery; if ($b) { $b | ForEach-Object { '{0}% (status "
            "{1})' "
            "-f $_.EstimatedChargeRemaining, $_.BatteryStatus } } else { 'No battery detected' }",
            "Reports battery charge when the computer has a battery."),
      entry("System", "Top CPU Processes", S, N, "top cpu processes",
            "powershell:Get-Process | Sort-Object CPU -Descending | Select-Object -First 10 Name, CPU, Id | "
            "Format-Table -AutoSize",
            "Lists the ten processes with the highest accumulated CPU time."),
      entry("System", "Top Memory Processes", S, N, "top memory processes",
            "powershell:Get-Process | Sort-Object WorkingSet64 -Descending | Select-Object -First 10 Name, "
            "@{Name='MemoryMB';Expression={[math]::Round($_.WorkingSet64 / 1MB, 1)}}, Id | Format-Table "
            "-AutoSize",
            "Lists the ten processes currently using the most memory."),
      entry("Network", "Local IP Addresses", S, N, "local ip addresses",
            "powershell:Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.IPAddress -notlike "
            "'169.254.*' "
            "-and $_.IPAddress -ne '127.0.0.1' } | Select-Object InterfaceAlias, IPAddress | Format-Table "
            "-AutoSize",
            "Lists active local IPv4 addresses."),
      entry("Network", "Public IP Address", S, N, "public ip address",
            "powershell:Invoke-RestMethod -Uri " + powerShellQuoted(publicIPEchoURL) + " -TimeoutSec 8",
            "Reports the public IP address using " + std::string(publicIPEchoURL) +
                ". Requires internet access."),
      entry("Network", "Listening Network Ports", S, N, "listening ports",
            "powershell:Get-NetTCPConnection -State Listen | Sort-Object LocalPort | Select-Object "
            "LocalAddress, "
            "LocalPort, OwningProcess | Format-Table -AutoSize",
            "Lists local TCP ports currently accepting connections."),
      entry("Network", "Wi-Fi Connection", S, N, "wifi connection", "netsh wlan show interfaces",
            "Shows current Windows Wi-Fi interface and connection details."),
      entry("Network", "Ping Host", S, P, "ping host", "ping -n 4 {params}",
            "Sends four ping requests to a supplied host name or IP address."),
      entry("Network", "Look Up Host", S, P, "look up host", "nslookup {params}",
            "Looks up DNS information for a supplied host or domain."),
      entry("Clipboard", "Clipboard Text", S, N, "clipboard text", "powershell:Get-Clipboard -Raw",
            "Returns the current text content of the Windows clipboard."),
      entry("Files", "List Recent Downloads", S, N, "list downloads",
            "powershell:Get-ChildItem -Path (Join-Path $env:USERPROFILE 'Downloads') | Sort-Object "
            "LastWriteTime "
            "-Descending | Select-Object -First 20 Name, Length, LastWriteTime | Format-Table -AutoSize",
            "Lists the twenty most recently changed items in Downloads."),
      // The parameter stands outside quotes, where it becomes one quoted string: an expression.
      entry("Files", "Find File by Name", S, P, "find file",
            "powershell:Get-ChildItem -Path $env:USERPROFILE -Recurse -File -Filter ('*' + {params} + '*') "
            "-ErrorAction SilentlyContinue | Select-Object -First 20 -ExpandProperty FullName",
            "Searches the user profile for up to twenty files matching the supplied name. Large profiles may "
            "take time."),
      entry("Files", "Recent Downloads Count", S, N, "recent downloads",
            "powershell:(Get-ChildItem -Path (Join-Path $env:USERPROFILE 'Downloads') -Recurse -File "
            "-ErrorAction "
            "SilentlyContinue | Where-Object { $_.LastWriteTime -gt (Get-Date).AddDays(-1) } | "
            "Measure-Object).Count",
            "Counts files in Downloads changed during the last 24 hours."),
      entry("Developer Tools", "Git Version", S, N, "git version", "git --version",
            "Shows the installed Git version, when Git is available."),
      entry("Developer Tools", "PowerShell Version", S, N, "powershell version",
            "powershell:$PSVersionTable.PSVersion.ToString()",
            "Reports the active Windows PowerShell version."),
      entry("Developer Tools", "Docker Containers", S, N, "docker containers",
            "docker ps --format \"table {{.Names}}\\t{{.Status}}\\t{{.Image}}\"",
            "Lists running Docker containers, when Docker is available."),
      entry("Identity", "Computer and User", S, N, "computer and user",
            "powershell:\"$env:COMPUTERNAME\\$env:USERNAME\"",
            "Reports the Windows computer and signed-in user names."),
      entry("Time & Date", "Current Date and Time", S, N, "current date and time",
            "powershell:Get-Date -Format 'dddd, dd MMMM yyyy HH:mm:ss'", "Reports the local date and time."),
      entry("Time & Date", "Time Zone", S, N, "time zone",
            "powershell:Get-TimeZone | Select-Object -ExpandProperty DisplayName",
            "Reports the active Windows time zone."),
  };
}

}  // namespace quobex::app
