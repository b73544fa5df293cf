/*
 * Turns the desktop entries on disk into command library items. DesktopEntrySource fixes its
 * folders when built and hands them to ScanDesktopEntries, which gathers and sorts one folder's
 * files at a time, lets the first readable file of an ID claim it, parses that file and keeps it
 * if it is listed. The set of claimed IDs spans all folders, so their order decides which copy
 * wins.
 */
#include "app/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "models/command.h"
#include "runner/param_quoting.h"

namespace quobex::app {

namespace fs = std::filesystem;

namespace {

// The value escapes of the desktop entry format: \s \n \t \r \\.
std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps its backslash, so a\;b comes out unchanged.
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

}  // namespace

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  bool inMain = false;
  for (std::string_view line : text::Split(text, '\n')) {
    line = TrimASCII(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off, so the Name of an action group further down
      // cannot replace the application's own.
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are compared whole, so a translated "Name[de]" does not match "Name".
    const std::string_view key = TrimASCII(line.substr(0, eq));
    // Trimming comes before unescaping, so blanks written as \s at either end survive here; Name
    // is trimmed once more below.
    const std::string value = Unescape(TrimASCII(line.substr(eq + 1)));
    if (key == "Type") {
      e.type = value;
    } else if (key == "Name") {
      e.name = text::Trimmed(value);
    } else if (key == "NoDisplay") {
      e.noDisplay = value == "true";
    } else if (key == "Hidden") {
      e.hidden = value == "true";
    }
  }
  return e;
}

CommandLibraryItem InstalledApplicationItem(std::string_view name, std::string_view id) {
  const std::string n(name);
  const std::string i(id);
  // The ID comes from file and folder names, so it is quoted to reach the shell as one word.
  return {.category = std::string(kInstalledAppsCategory),
          .name = "Open " + n,
          .command = "gtk-launch " + runner::shSingleQuoted(id),
          .voice = "open " + text::ToLower(n),
          .kind = std::string(models::kKindCommand),
          .allowParameters = false,
          .details = "Opens the installed application registered as " + n + ".\nApp ID: " + i};
}

std::vector<fs::path> XdgApplicationDirs() {
  const std::string home = EnvOr("HOME", "");
  std::vector<fs::path> dirs;
  // Without HOME the fallback is empty and the user's folder is left out, rather than becoming
  // /.local/share at the root.
  const std::string dataHome = EnvOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!dataHome.empty()) dirs.push_back(fs::path(dataHome) / "applications");
  const std::string dataDirs = EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (std::string_view d : text::Split(dataDirs, ':')) {
    if (!d.empty()) dirs.push_back(fs::path(d) / "applications");
  }
  return dirs;
}

Result<std::vector<CommandLibraryItem>> ScanDesktopEntries(const Context& ctx,
                                                           const std::vector<fs::path>& dirs) {
  std::vector<CommandLibraryItem> items;
  std::set<std::string> taken;  // lower-cased IDs
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    // ID and file, sorted by ID so that a folder reads the same on every scan.
    std::vector<std::pair<std::string, fs::path>> files;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return Fail("scan installed applications: open " + dir.string() + ": " + ErrorCodeText(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;  // a sub-folder that cannot be read ends this folder's walk, not the scan
      if (ctx.Done()) return Fail("installed application scan timed out", ErrorKind::Timeout);
      const fs::path& p = it->path();
      // A folder can carry the extension too; it is no entry itself, but the walk still goes into
      // it.
      if (p.extension() != ".desktop" || it->is_directory(ec)) continue;
      // With dir /usr/share/applications, the file kde/kate.desktop below it gets the ID
      // kde-kate.desktop.
      std::string id = p.lexically_relative(dir).generic_string();
      std::replace(id.begin(), id.end(), '/', '-');
      files.emplace_back(std::move(id), p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& [id, path] : files) {
      // Checked again for each file, since reading and parsing can outlast the deadline as well as
      // the walk.
      if (ctx.Done()) return Fail("installed application scan timed out", ErrorKind::Timeout);
      auto bytes = files::ReadFile(path);
      // Skipped before the ID is claimed, so a readable copy in a later folder can still supply
      // the application.
      if (!bytes) continue;
      // The first file of an ID decides, shown or not.
      if (!taken.insert(text::ToLower(id)).second) continue;
      const DesktopEntry entry = ParseDesktopEntry(*bytes);
      if (entry.Listed()) items.push_back(InstalledApplicationItem(entry.name, id));
    }
  }
  return items;
}

// An empty list that is passed in stays empty and scans nothing; only an absent one falls back to
// the XDG folders.
DesktopEntrySource::DesktopEntrySource(std::optional<std::vector<fs::path>> dirs)
    : dirs_(dirs ? std::move(*dirs) : XdgApplicationDirs()) {}

Result<std::vector<CommandLibraryItem>> DesktopEntrySource::Scan(const Context& ctx) {
  return ScanDesktopEntries(ctx, dirs_);
}

}  // namespace quobex::app
