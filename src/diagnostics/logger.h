// The diagnostic log: one in-memory list of the host's notable steps, off at every start, switched
// and read by the developer page. Every message and metadata value is redacted before it is stored,
// so keys, tokens and payloads never reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace quobex::diagnostics {

// Levels and categories are plain texts; the log stores whatever the caller passes.
using LogLevel = std::string;
using LogCategory = std::string;
using Metadata = std::map<std::string, std::string>;

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelSuccess = "success";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";

inline constexpr std::string_view kCategoryHTTP = "http";
inline constexpr std::string_view kCategorySecurity = "security";
inline constexpr std::string_view kCategoryCommand = "command";
inline constexpr std::string_view kCategorySensor = "sensor";
inline constexpr std::string_view kCategorySchedule = "schedule";
inline constexpr std::string_view kCategoryCloud = "cloud";
inline constexpr std::string_view kCategoryRemote = "remote";
inline constexpr std::string_view kCategorySettings = "settings";
inline constexpr std::string_view kCategoryAccount = "account";

inline constexpr std::size_t kMaxLogEntries = 500;

struct LogEntry {
  int64_t id = 0;
  std::string timestamp;  // RFC 3339, local time, whole seconds
  LogLevel level;
  LogCategory category;
  std::string message;
  Metadata metadata;  // empty when the caller gave none
};

constexpr auto jsonFields(std::type_identity<LogEntry>) {
  using json::Emit;
  using json::field;
  return std::tuple{
      field("id", &LogEntry::id),           field("timestamp", &LogEntry::timestamp),
      field("level", &LogEntry::level),     field("category", &LogEntry::category),
      field("message", &LogEntry::message), field("metadata", &LogEntry::metadata, Emit::NotEmpty),
  };
}

// The on/off flag with a copy of the entries, oldest first.
struct LogState {
  bool enabled = false;
  std::vector<LogEntry> entries;
};

using LogEmitter = std::function<void(const LogEntry&)>;

// The text trimmed, then "[redacted]" as a whole when it holds a sensitive word anywhere, else
// with bearer credentials, web tokens and runs of 40 or more key-like characters replaced.
std::string Redact(std::string_view text);
// The metadata as it is stored: sensitive keys collapse into one "[redacted]" entry, every other
// key and value is redacted; an empty map stays empty.
Metadata redactMetadata(const Metadata& metadata);

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds one redacted, numbered entry when logging is on; does nothing when it is off.
  void Log(std::string_view level, std::string_view category, std::string_view message,
           const Metadata& metadata = {});
  // Replaces the callback that receives a copy of each new entry; an empty function removes it.
  void SetEmitter(LogEmitter emitter);
  // Switching on from off, and switching off, empty the log; switching on when on keeps it.
  LogState SetEnabled(bool on);
  LogState Clear();
  LogState State() const;

  static std::string Redact(std::string_view text) { return diagnostics::Redact(text); }

 private:
  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  int64_t lastId_ = 0;  // never reset, so numbers go on counting after an emptying
  std::deque<LogEntry> entries_;
  std::shared_ptr<const LogEmitter> emitter_;
};

// The process's one log, reachable from every subsystem.
Logger& defaultLogger();

}  // namespace quobex::diagnostics
