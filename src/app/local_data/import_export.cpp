/*
 * Turns the bytes of an import file into checked commands and scheduled tasks, and writes such
 * items back out as JSON text. The two byte-level decoders parse and pass the document to
 * decodeImportExportDocument, which accepts a bare array of commands or an object with lists. For
 * an object it settles format and version before it reads an item. Each list is then read and
 * completed element by element, and validated afterwards; the first failure ends the import, so a
 * caller gets a whole payload or an error. The selection and file name helpers at the end stand
 * apart from that path.
 */
#include "app/local_data/import_export.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "base/time.h"

namespace quobex::app {

namespace {

using models::Command;
using models::ScheduledTask;

constexpr std::string_view kInvalidData = "invalid Quobex import data";

// Marks errors about the document's shape with the common prefix; unsupported versions and faulty
// items go through fail() without it.
std::unexpected<Error> invalid(std::string_view why) {
  return fail(std::string(kInvalidData) + ": " + std::string(why));
}

// A JSON number with an integral value, as a decimal integer text; nothing for any other value.
std::optional<std::string> integralText(const boost::json::value& v, int64_t* asInt) {
  if (v.is_int64()) {
    *asInt = v.get_int64();
    return std::to_string(*asInt);
  }
  if (v.is_uint64()) {
    *asInt = -1;  // past every supported version
    return std::to_string(v.get_uint64());
  }
  if (!v.is_double()) return std::nullopt;
  const double d = v.get_double();
  // 1.0 passes and becomes "1", while 1.5 is no version at all.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // Both bounds lie inside the int64_t range (about 9.22e18 either way), so the cast is defined.
  if (d >= -9.2e18 && d <= 9.2e18) {
    *asInt = static_cast<int64_t>(d);
    return std::to_string(*asInt);
  }
  *asInt = -1;
  // The largest finite double has 309 digits, so sign and terminator still fit. As above, -1 fails
  // every version test while the text keeps the digits for the message.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return std::string(buf);
}

// A member whose value is null counts as present, so completion leaves such an item's flag as the
// reader set it.
bool hasKey(const boost::json::value& element, std::string_view key) {
  return element.is_object() && json::findMember(element.get_object(), key) != nullptr;
}

// The file's own elements tell what it left out: a command or task without "isEnabled" is enabled.
void completeCommand(Command& c, const boost::json::value& element) {
  if (!hasKey(element, "isEnabled")) c.isEnabled = true;
  // A file without kinds must get one here, since validation refuses an empty kind.
  if (c.kind.empty()) c.kind = models::kKindCommand;
  models::NormalizeCommandExecution(c);
}

void completeTask(ScheduledTask& t, const boost::json::value& element) {
  if (!hasKey(element, "isEnabled")) t.isEnabled = true;
  if (!t.weekdays) t.weekdays = std::vector<int>{};
}

// Reads the file's list as the reader would, completing each item against its element, and lets
// each element go once it is read: the document and the records are never both whole in memory.
template <class T, class Complete>
Result<> readList(boost::json::value& v, std::vector<T>& out, json::ReadContext& ctx, Complete complete) {
  // Anything but an array is left to the general reader, which accepts or refuses it; no
  // completion runs on that way.
  if (!v.is_array()) return json::readValue(v, out, ctx);
  boost::json::array& elements = v.get_array();
  std::vector<T> items;
  items.reserve(elements.size());
  for (boost::json::value& e : elements) {
    T item{};
    if (auto r = json::readValue(e, item, ctx); !r) return r;
    // Completion looks up keys in the element, so it has to run before the element is emptied
    // below.
    complete(item, e);
    items.push_back(std::move(item));
    e.emplace_null();
  }
  // Assigned only after the last element was read, so a failure in the loop leaves out as it was.
  out = std::move(items);
  return {};
}

// Trims in place before testing, so a name of blanks only counts as missing. Messages count items
// from 1.
Result<> validateImportedCommands(std::vector<Command>& commands) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Command& c = commands[i];
    const std::string place = std::to_string(i + 1);
    c.id = text::trimmed(c.id);
    c.name = text::trimmed(c.name);
    c.command = text::trimmed(c.command);
    if (c.id.empty() || c.name.empty() || c.command.empty()) {
      return fail("imported command " + place + " is missing an id, name, or command");
    }
    if (c.kind != models::kKindCommand && c.kind != models::kKindSensor) {
      return fail("imported command " + place + " has an unsupported kind");
    }
    models::NormalizeCommandExecution(c);
  }
  return {};
}

// Only the presence of the command reference is checked, not whether the file holds that command:
// a file of tasks alone passes.
Result<> validateImportedSchedules(std::vector<ScheduledTask>& tasks) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ScheduledTask& t = tasks[i];
    t.id = text::trimmed(t.id);
    t.name = text::trimmed(t.name);
    t.commandID = text::trimmed(t.commandID);
    if (t.id.empty() || t.name.empty() || t.commandID.empty()) {
      return fail("imported scheduled task " + std::to_string(i + 1) +
                  " is missing an id, name, or command reference");
    }
    if (t.scheduleType.empty()) t.scheduleType = "daily";
  }
  return {};
}

// Reads exactly n ASCII digits and sets out only on success. A further digit after them is not
// looked at; the caller's next literal catches it.
bool digits(std::string_view s, std::size_t from, std::size_t n, int* out) {
  if (from + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The month must be 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024, but
// 28 in 1900.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "7 Mar 2025 at 14:05:09" (day and hour of one or two digits, the month in any letter case) as a
// local time.
std::optional<Time> parseRunTimeLocal(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t at = 0;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  auto number12 = [&](int* out) {
    // Two digits are tried first; otherwise "14" would be read as 1 and the "4" would fail the
    // next literal.
    if (digits(s, at, 2, out)) {
      at += 2;
      return true;
    }
    if (digits(s, at, 1, out)) {
      at += 1;
      return true;
    }
    return false;
  };
  // The position moves only past matched text, so it never exceeds the size and substr cannot
  // throw; near the end it yields a shorter piece that does not match.
  auto literal = [&](std::string_view lit) {
    if (s.substr(at, lit.size()) != lit) return false;
    at += lit.size();
    return true;
  };
  if (!number12(&day) || !literal(" ")) return std::nullopt;
  if (at + 3 > s.size()) return std::nullopt;
  const std::string mon = text::toLower(s.substr(at, 3));
  for (int m = 0; m < 12; ++m) {
    if (mon == kMonths[m]) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  at += 3;
  if (!literal(" ") || !digits(s, at, 4, &year)) return std::nullopt;
  at += 4;
  if (!literal(" at ") || !number12(&hour) || !literal(":") || !digits(s, at, 2, &minute))
    return std::nullopt;
  at += 2;
  if (!literal(":") || !digits(s, at, 2, &second)) return std::nullopt;
  at += 2;
  if (at != s.size()) return std::nullopt;
  // The month is known to be valid here, so daysIn may be called. "29 Feb 2025" and "31 Apr 2025"
  // are refused instead of reaching localDate.
  if (day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Time::localDate(year, month, day, hour, minute, second);
}

}  // namespace

std::optional<std::string> exportedLastRun(const std::optional<std::string>& lastRun) {
  if (!lastRun) return std::nullopt;
  // A value that already parses is still written anew, so both accepted shapes leave in the same
  // form.
  if (auto t = parseRFC3339(*lastRun)) return formatRFC3339Nano(*t);
  if (auto t = parseRunTimeLocal(*lastRun)) return formatRFC3339Nano(*t);
  return std::nullopt;
}

Result<ImportExportPayload> decodeImportExport(std::string_view data) {
  auto doc = json::parse(data);
  if (!doc) return invalid(doc.error().message);
  return decodeImportExportDocument(std::move(*doc));
}

Result<ImportExportPayload> decodeImportFile(std::string bytes) {
  auto doc = json::parse(bytes);
  // Swapping with an empty string gives the buffer back at once, where clear() could keep its
  // capacity. The parsed document owns its strings, so it does not need the bytes.
  std::string().swap(bytes);
  if (!doc) return invalid(doc.error().message);
  return decodeImportExportDocument(std::move(*doc));
}

Result<ImportExportPayload> decodeImportExportDocument(boost::json::value doc) {
  ImportExportPayload p;
  // The bare array carries no format, version or tasks, so those fields keep their defaults: an
  // empty format and version 0.
  if (doc.is_array()) {
    json::ReadContext ctx;
    if (auto r = readList(doc, p.commands, ctx, completeCommand); !r)
      return fail(r.error().wrap("invalid legacy command list"));
    if (auto r = validateImportedCommands(p.commands); !r) return std::unexpected(r.error());
    return p;
  }
  if (!doc.is_object()) return invalid("expected an object");
  const boost::json::object& obj = doc.get_object();
  // The document is this call's own: its lists are let go of as they are read.
  auto* commands = const_cast<boost::json::value*>(json::findMember(obj, "commands"));
  // doc is a non-const parameter, so writing through these pointers is defined.
  auto* tasks = const_cast<boost::json::value*>(json::findMember(obj, "scheduledTasks"));
  if (!commands && !tasks) return invalid("expected commands or scheduledTasks");

  // A missing or null formatVersion counts as 1, which both the legacy range and the portable
  // format accept. Version 2 passes only without a format.
  int64_t version = 1;
  std::string versionText = "1";
  if (const boost::json::value* v = json::findMember(obj, "formatVersion"); v && !v->is_null()) {
    auto text = integralText(*v, &version);
    if (!text) return invalid("formatVersion must be a number");
    versionText = *text;
  }
  const boost::json::value* format = json::findMember(obj, "format");
  if (!format || format->is_null()) {
    if (version < 1 || version > 3) return fail("unsupported legacy import format version " + versionText);
  } else if (!format->is_string()) {
    return invalid("format must be a string");
  } else {
    p.format = json::cleanString(format->get_string());
    if (p.format != kPortableFormat) return fail("unsupported import format " + text::quote(p.format));
    if (version != kPortableFormatVersion) {
      return fail("unsupported portable import format version " + versionText);
    }
  }
  p.formatVersion = version;

  json::ReadContext ctx;
  if (commands) {
    ctx.push("commands");
    if (auto r = readList(*commands, p.commands, ctx, completeCommand); !r) return invalid(r.error().message);
    ctx.pop();
  }
  if (tasks) {
    ctx.push("scheduledTasks");
    if (auto r = readList(*tasks, p.scheduledTasks, ctx, completeTask); !r) return invalid(r.error().message);
    ctx.pop();
  }
  // Validation waits until both lists are read, so an unreadable task list is reported ahead of a
  // command without a name.
  if (auto r = validateImportedCommands(p.commands); !r) return std::unexpected(r.error());
  if (auto r = validateImportedSchedules(p.scheduledTasks); !r) return std::unexpected(r.error());
  return p;
}

std::string encodePortableImportExport(std::span<const Command> commands,
                                       std::span<const ScheduledTask> tasks) {
  ImportExportPayload p;
  p.format = std::string(kPortableFormat);
  p.formatVersion = kPortableFormatVersion;
  p.commands.assign(commands.begin(), commands.end());
  // Works on the payload's copies, so the caller's items stay unchanged. A lastRun in neither
  // known shape is dropped from the copy.
  for (Command& c : p.commands) {
    models::NormalizeCommandExecution(c);
    c.lastRun = exportedLastRun(c.lastRun);
  }
  p.scheduledTasks.assign(tasks.begin(), tasks.end());
  return json::encodeIndent(p);
}

std::set<std::string> normalizedIDSet(std::span<const std::string> ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(text::toLower(text::trimSpace(id)));
  return out;
}

std::vector<Command> selectedCommands(std::span<const Command> items, std::span<const std::string> ids) {
  // Asking for "B", "a" and "A " gives the set {a, b}: repeats do not double an item, and IDs that
  // match nothing are ignored.
  const auto wanted = normalizedIDSet(ids);
  std::vector<Command> out;
  for (const auto& c : items) {
    if (wanted.contains(text::toLower(c.id))) out.push_back(c);
  }
  return out;
}

std::vector<ScheduledTask> selectedScheduledTasks(std::span<const ScheduledTask> items,
                                                  std::span<const std::string> ids) {
  const auto wanted = normalizedIDSet(ids);
  std::vector<ScheduledTask> out;
  for (const auto& t : items) {
    // Matches the task's own ID, not its commandID; the commands that chosen tasks refer to must
    // be selected separately.
    if (wanted.contains(text::toLower(t.id))) out.push_back(t);
  }
  return out;
}

std::string withJSONExtension(std::string path) {
  // Searches backwards and stops at the first dot or separator, so a dot in a folder name does not
  // count: "/tmp/v1.2/backup" becomes "/tmp/v1.2/backup.json", while "backup.txt" stays.
  for (auto i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') return path;
    if (c == '/' || c == '\\') break;
  }
  return path + ".json";
}

}  // namespace quobex::app
