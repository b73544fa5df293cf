#include "diagnostics/logger.h"

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/time.h"

namespace quobex::diagnostics {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Patterns {
  RE2 sensitive{
      R"((?i)(api[-_ ]?key|authorization|bearer|token|secret|password|passcode|private[-_ ]?key|host[-_ ]?token|device[-_ ]?token|jwt|encryption[-_ ]?key|wrapped[-_ ]?key|auth[-_ ]?tag|nonce|blob|payload|plaintext))"};
  RE2 bearer{R"((?i)\bbearer\s+[A-Za-z0-9._~+/\-=]+)"};
  RE2 webToken{R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)"};
  RE2 longRun{R"(\b[A-Za-z0-9+/=_]{40,}\b)"};
};

// Compiled once, on first use; RE2 objects may be shared by any number of threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool hasSensitiveWord(std::string_view s) { return RE2::PartialMatch(s, patterns().sensitive); }

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text::trimSpace(text));
  if (out.empty()) return out;
  const Patterns& p = patterns();
  if (RE2::PartialMatch(out, p.sensitive)) return std::string(kRedacted);
  RE2::GlobalReplace(&out, p.bearer, "Bearer [redacted]");
  RE2::GlobalReplace(&out, p.webToken, "[redacted-jwt]");
  RE2::GlobalReplace(&out, p.longRun, "[redacted]");
  return out;
}

Metadata redactMetadata(const Metadata& metadata) {
  Metadata out;
  for (const auto& [key, value] : metadata) {  // ascending byte order: a later key wins
    if (hasSensitiveWord(key)) {
      out[std::string(kRedacted)] = std::string(kRedacted);
    } else {
      out[Redact(key)] = Redact(value);
    }
  }
  return out;
}

void Logger::Log(std::string_view level, std::string_view category, std::string_view message,
                 const Metadata& metadata) {
  {
    std::shared_lock lock(mu_);
    if (!enabled_) return;
  }

  // Formatting and redaction stay outside the lock so that loggers contend only for the append.
  LogEntry entry;
  entry.timestamp = formatRFC3339(Time::now());
  entry.level = std::string(level);
  entry.category = std::string(category);
  entry.message = Redact(message);
  entry.metadata = redactMetadata(metadata);

  std::shared_ptr<const LogEmitter> emitter;
  {
    std::unique_lock lock(mu_);
    if (!enabled_) return;  // switched off meanwhile
    entry.id = ++lastId_;
    entries_.push_back(entry);
    while (entries_.size() > kMaxLogEntries) entries_.pop_front();
    emitter = emitter_;
  }
  if (emitter && *emitter) (*emitter)(entry);
}

void Logger::SetEmitter(LogEmitter emitter) {
  // Declared before the lock, so the previous emitter is released after it.
  std::shared_ptr<const LogEmitter> next;
  if (emitter) next = std::make_shared<const LogEmitter>(std::move(emitter));
  std::unique_lock lock(mu_);
  emitter_.swap(next);
}

LogState Logger::SetEnabled(bool on) {
  bool announce = false;
  LogState state;
  {
    std::unique_lock lock(mu_);
    if (on && enabled_) {
      state.enabled = true;
      state.entries.assign(entries_.begin(), entries_.end());
      return state;
    }
    entries_.clear();
    announce = on;
    enabled_ = on;
    state.enabled = on;
  }
  if (announce) Log(kLevelInfo, kCategorySettings, "Diagnostics logging enabled");
  return state;
}

LogState Logger::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  return LogState{enabled_, {}};
}

LogState Logger::State() const {
  std::shared_lock lock(mu_);
  return LogState{enabled_, std::vector<LogEntry>(entries_.begin(), entries_.end())};
}

Logger& defaultLogger() {
  // The patterns first, so that they are destroyed after the log at exit.
  (void)patterns();
  static Logger logger;
  return logger;
}

}  // namespace quobex::diagnostics
