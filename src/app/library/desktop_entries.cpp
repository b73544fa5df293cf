#include "app/library/desktop_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "app/library/tables.h"
#include "base/files.h"
#include "base/text.h"
#include "models/command.h"
#include "runner/param_quoting.h"

namespace quobex::app {

namespace fs = std::filesystem;

namespace {

// The value escapes of the desktop entry format: \s \n \t \r \\.
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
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
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// A value of type "string(s)": separated by ';' (written "\;" inside an element), the last ';'
// optional.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ';') {
      cur += ';';
      ++i;
    } else if (v[i] == ';') {
      out.push_back(unescape(cur));
      cur.clear();
    } else {
      cur += v[i];
    }
  }
  if (!cur.empty()) out.push_back(unescape(cur));
  return out;
}

bool executable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool installed(const std::string& program, const std::vector<fs::path>& searchPath) {
  if (program.empty()) return true;
  if (program.front() == '/') return executable(program);
  return std::any_of(searchPath.begin(), searchPath.end(),
                     [&](const fs::path& dir) { return executable(dir / program); });
}

bool anyOf(const std::vector<std::string>& list, const std::vector<std::string>& desktops) {
  return std::any_of(desktops.begin(), desktops.end(), [&](const std::string& d) {
    return std::find(list.begin(), list.end(), d) != list.end();
  });
}

}  // namespace

DesktopEnvironment DesktopEnvironment::current() {
  DesktopEnvironment env;
  // Held here: the pieces Split gives point into them.
  const std::string desktops = envOr("XDG_CURRENT_DESKTOP", "");
  const std::string path = envOr("PATH", "");
  for (std::string_view d : text::split(desktops, ':')) {
    if (!d.empty()) env.desktops.emplace_back(d);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      env.locale = v;
      break;
    }
  }
  for (std::string_view d : text::split(path, ':')) {
    if (!d.empty()) env.searchPath.emplace_back(d);
  }
  return env;
}

bool DesktopEntry::listed(const DesktopEnvironment& env) const {
  if (type != "Application" || name.empty() || noDisplay || hidden) return false;
  if (!onlyShowIn.empty() && !anyOf(onlyShowIn, env.desktops)) return false;
  if (anyOf(notShowIn, env.desktops)) return false;
  return installed(tryExec, env.searchPath);
}

std::vector<std::string> localeNameKeys(std::string_view locale) {
  std::string_view modifier;
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));
  std::string_view country;
  if (auto us = locale.find('_'); us != std::string_view::npos) {
    country = locale.substr(us + 1);
    locale = locale.substr(0, us);
  }
  const std::string lang(locale);
  if (lang.empty() || lang == "C" || lang == "POSIX") return {};
  std::vector<std::string> keys;
  auto add = [&](std::string key) { keys.push_back("Name[" + key + "]"); };
  if (!country.empty() && !modifier.empty())
    add(lang + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) add(lang + "_" + std::string(country));
  if (!modifier.empty()) add(lang + "@" + std::string(modifier));
  add(lang);
  return keys;
}

DesktopEntry parseDesktopEntry(std::string_view text, std::string_view locale) {
  DesktopEntry e;
  std::map<std::string, std::string, std::less<>> names;  // Name[...] keys
  bool inMain = false;
  for (std::string_view line : text::split(text, '\n')) {
    line = trimASCII(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimASCII(line.substr(0, eq));
    const std::string_view raw = trimASCII(line.substr(eq + 1));
    const std::string value = unescape(raw);
    if (key == "Type") {
      e.type = value;
    } else if (key == "Name") {
      e.name = text::trimmed(value);
    } else if (key.starts_with("Name[")) {
      names[std::string(key)] = text::trimmed(value);
    } else if (key == "NoDisplay") {
      e.noDisplay = value == "true";
    } else if (key == "Hidden") {
      e.hidden = value == "true";
    } else if (key == "TryExec") {
      e.tryExec = value;
    } else if (key == "OnlyShowIn") {
      e.onlyShowIn = splitList(raw);
    } else if (key == "NotShowIn") {
      e.notShowIn = splitList(raw);
    }
  }
  for (const std::string& k : localeNameKeys(locale)) {
    if (auto it = names.find(k); it != names.end() && !it->second.empty()) {
      e.name = it->second;
      break;
    }
  }
  return e;
}

CommandLibraryItem installedApplicationItem(std::string_view name, std::string_view id) {
  const std::string n(name);
  const std::string i(id);
  return {.category = std::string(kInstalledAppsCategory),
          .name = "Open " + n,
          .command = requireTool("gtk-launch", "Starting applications needs gtk-launch (libgtk-3-bin).") +
                     "gtk-launch " + runner::shSingleQuoted(id),
          .voice = "open " + text::toLower(n),
          .kind = std::string(models::kKindCommand),
          .allowParameters = false,
          .details = "Opens the installed application registered as " + n + ".\nApp ID: " + i};
}

std::vector<fs::path> xdgApplicationDirs() {
  const std::string home = envOr("HOME", "");
  std::vector<fs::path> dirs;
  const std::string dataHome = envOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!dataHome.empty()) dirs.push_back(fs::path(dataHome) / "applications");
  const std::string dataDirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (std::string_view d : text::split(dataDirs, ':')) {
    if (!d.empty()) dirs.push_back(fs::path(d) / "applications");
  }
  return dirs;
}

Result<std::vector<CommandLibraryItem>> scanDesktopEntries(const Context& ctx,
                                                           const std::vector<fs::path>& dirs,
                                                           const DesktopEnvironment& env) {
  std::vector<CommandLibraryItem> items;
  std::set<std::string> taken;  // lower-cased IDs
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    // ID and file, sorted by ID so that a folder reads the same on every scan.
    std::vector<std::pair<std::string, fs::path>> files;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return fail("scan installed applications: open " + dir.string() + ": " + errorCodeText(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;  // a sub-folder that cannot be read ends this folder's walk, not the scan
      if (ctx.done()) return fail("installed application scan timed out", ErrorKind::Timeout);
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || it->is_directory(ec)) continue;
      std::string id = p.lexically_relative(dir).generic_string();
      std::replace(id.begin(), id.end(), '/', '-');
      files.emplace_back(std::move(id), p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& [id, path] : files) {
      if (ctx.done()) return fail("installed application scan timed out", ErrorKind::Timeout);
      auto bytes = files::readFile(path);
      if (!bytes) continue;
      // The first file of an ID decides, shown or not.
      if (!taken.insert(text::toLower(id)).second) continue;
      const DesktopEntry entry = parseDesktopEntry(*bytes, env.locale);
      if (entry.listed(env)) items.push_back(installedApplicationItem(entry.name, id));
    }
  }
  return items;
}

DesktopEntrySource::DesktopEntrySource(std::optional<std::vector<fs::path>> dirs)
    : dirs_(dirs ? std::move(*dirs) : xdgApplicationDirs()), env_(DesktopEnvironment::current()) {}

Result<std::vector<CommandLibraryItem>> DesktopEntrySource::scan(const Context& ctx) {
  return scanDesktopEntries(ctx, dirs_, env_);
}

}  // namespace quobex::app
