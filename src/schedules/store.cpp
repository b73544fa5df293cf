#include "schedules/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "schedules/calendar.h"

namespace quobex::schedules {

using models::ScheduledTask;

struct Store::FileLock {
  std::mutex mu;
};

namespace {

constexpr mode_t kFileMode = 0644;

// One lock per file, whatever spelling of the path a store was given.
std::string lockKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::filesystem::path canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal().string();
}

std::shared_ptr<Store::FileLock> fileLockFor(const std::filesystem::path& path) {
  struct Registry {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<Store::FileLock>> locks;
  };
  // Process-wide by design: every store over one file shares its lock. A store holds its lock by
  // a share of its own, so one that outlives this static at exit is still safe.
  static Registry registry;
  const std::string key = lockKey(path);
  std::lock_guard lock(registry.mu);
  std::erase_if(registry.locks, [](const auto& kv) { return kv.second.expired(); });
  std::weak_ptr<Store::FileLock>& slot = registry.locks[key];
  std::shared_ptr<Store::FileLock> lk = slot.lock();
  if (!lk) {
    lk = std::make_shared<Store::FileLock>();
    slot = lk;
  }
  return lk;
}

template <class List>
auto findID(List& tasks, std::string_view id) {
  return std::find_if(tasks.begin(), tasks.end(),
                      [&](const ScheduledTask& t) { return text::equalFold(t.id, id); });
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether two versions of a task differ in nothing but their next run.
bool sameButNextRun(ScheduledTask a, ScheduledTask b) {
  a.nextRunAt.reset();
  b.nextRunAt.reset();
  return json::encode(a) == json::encode(b);
}

}  // namespace

bool Store::Stamp::operator==(const Stamp& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) &&
         sameTime(ctime, o.ctime);
}

Store::Store(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)), fileLock_(fileLockFor(path_)) {}

std::shared_ptr<Store> NewStore(std::filesystem::path path, Clock clock) {
  return std::make_shared<Store>(std::move(path), std::move(clock));
}

Time Store::localNow() const { return clock_ ? clock_() : Time::now(); }

std::unique_lock<std::mutex> Store::lock() { return std::unique_lock(mu_); }

Store::Stamp Store::statFile() const {
  Stamp s;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
  }
  return s;
}

Store::Read Store::readFileLocked() const {
  Read r;
  // Stat first: should the file change in between, the older stamp only causes one more read.
  r.stamp = statFile();
  auto data = files::readFile(path_);
  if (!data) {
    if (data.error().is(ErrorKind::NotFound)) {
      r.stamp.exists = false;
      return r;
    }
    r.status = fail(data.error());
    r.unreadable = true;
    return r;
  }
  if (text::trimSpace(*data).empty()) return r;
  auto doc = json::parse(*data);
  if (!doc) {
    r.status = fail(doc.error());
    return r;
  }
  json::ReadContext ctx;
  if (!doc->is_array()) {
    r.status = json::readValue(*doc, r.tasks, ctx);  // null is no tasks; anything else a type error
    return r;
  }
  const auto& arr = doc->get_array();
  r.tasks.reserve(arr.size());
  for (const auto& element : arr) {
    ScheduledTask t;
    if (auto st = json::readValue(element, t, ctx); !st) {
      r.status = st;  // the tasks before it stay, for the owners that go on with what could be read
      return r;
    }
    r.tasks.push_back(std::move(t));
  }
  return r;
}

Result<> Store::writeFileLocked(const std::vector<ScheduledTask>& tasks) {
  files::WriteOptions opts;
  opts.mode = kFileMode;
  if (auto w = files::writeAtomic(path_, json::encodeIndent(tasks), opts); !w) return w;
  seen_ = statFile();
  return {};
}

void Store::applyKept(std::vector<ScheduledTask>& tasks) const {
  for (const Kept& k : kept_) {
    auto it = findID(tasks, k.id);
    if (it != tasks.end()) k.apply(*it);  // a task deleted meanwhile is not brought back
  }
}

void Store::keep(std::vector<Kept> changes) {
  for (Kept& k : changes) {
    // A later run record of a task replaces what was kept of it (it sets the next run again);
    // a later next run replaces an earlier next run only.
    std::erase_if(
        kept_, [&](const Kept& o) { return text::equalFold(o.id, k.id) && (k.runRecord || !o.runRecord); });
    kept_.push_back(std::move(k));
  }
}

Result<> Store::changeLocked(const ChangeFn& change, OnFailure onFailure) {
  std::vector<Kept> kept;
  std::lock_guard file_lock(fileLock_->mu);
  Read r = readFileLocked();
  seen_ = r.stamp;
  if (!r.status) {
    // What cannot be read is never overwritten, and a change answered with the read error is not
    // applied. Run records and next runs are served from memory and written once it reads again.
    if (onFailure == OnFailure::Undo) return r.status;
    if (!change(tasks_, kept)) return {};
    keep(std::move(kept));
    return r.status;
  }
  std::vector<ScheduledTask> tasks = std::move(r.tasks);
  applyKept(tasks);
  std::vector<ScheduledTask> before;
  if (onFailure == OnFailure::Undo) before = tasks;
  const bool write = change(tasks, kept);
  tasks_ = std::move(tasks);
  if (!write) return {};
  if (auto w = writeFileLocked(tasks_); !w) {
    // Memory goes back to the file as read, with what was kept before, so no later save writes
    // the failed change.
    if (onFailure == OnFailure::Undo) {
      tasks_ = std::move(before);
    } else {
      keep(std::move(kept));
    }
    return w;
  }
  kept_.clear();
  return {};
}

void Store::refreshIfChanged() {
  if (seen_ && *seen_ == statFile()) return;
  std::lock_guard file_lock(fileLock_->mu);
  Read r = readFileLocked();
  seen_ = r.stamp;
  if (!r.status) return;  // keep serving what was last read
  tasks_ = std::move(r.tasks);
  applyKept(tasks_);
}

Result<> Store::Load() {
  std::lock_guard lock(mu_);
  std::lock_guard file_lock(fileLock_->mu);
  Read r = readFileLocked();
  seen_ = r.stamp;
  if (r.unreadable) return r.status;
  tasks_ = std::move(r.tasks);
  applyKept(tasks_);
  return r.status;
}

Result<> Store::SaveLocked() {
  return changeLocked([](std::vector<ScheduledTask>&, std::vector<Kept>&) { return true; }, OnFailure::Keep);
}

Result<> Store::RecalculateNextRunDates(const Time& now) {
  std::lock_guard lock(mu_);
  return changeLocked(
      [&](std::vector<ScheduledTask>& tasks, std::vector<Kept>& kept) {
        if (tasks.empty()) return false;
        for (ScheduledTask& t : tasks) {
          ScheduledTask seen = t;
          t.nextRunAt = t.isEnabled ? NextRun(now, t) : models::TimePtr{};
          // Kept for a task no other writer has changed since; one that has, has its own next run.
          kept.push_back({t.id, false, [seen = std::move(seen), next = t.nextRunAt](ScheduledTask& x) {
                            if (sameButNextRun(x, seen)) x.nextRunAt = next;
                          }});
        }
        return true;
      },
      OnFailure::Keep);
}

std::vector<ScheduledTask> Store::List() {
  std::vector<ScheduledTask> out;
  {
    std::lock_guard lock(mu_);
    refreshIfChanged();
    out = tasks_;
  }
  // Lower-cased names are computed once, not per comparison.
  std::vector<std::pair<std::string, ScheduledTask>> keyed;
  keyed.reserve(out.size());
  for (ScheduledTask& t : out) {
    std::string key = t.nextRunAt ? std::string() : text::toLower(t.name);
    keyed.emplace_back(std::move(key), std::move(t));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const models::TimePtr& x = a.second.nextRunAt;
    const models::TimePtr& y = b.second.nextRunAt;
    if (x && y) return *x < *y;
    if (x || y) return x.has_value();
    return a.first < b.first;
  });
  out.clear();
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return out;
}

std::optional<ScheduledTask> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  refreshIfChanged();
  auto it = findID(tasks_, id);
  if (it == tasks_.end()) return std::nullopt;
  return it->Clone();
}

UpsertOutcome Store::Upsert(ScheduledTask task, std::span<const models::Command> commands,
                            RunRecordSource runRecord) {
  UpsertOutcome out;
  if (auto valid = models::validateTimes(task); !valid) {
    out.task = std::move(task);
    out.saved = valid;
    return out;
  }
  std::lock_guard lock(mu_);
  const Time now = localNow();
  out.saved = changeLocked(
      [&](std::vector<ScheduledTask>& tasks, std::vector<Kept>&) {
        ScheduledTask given = task;
        auto stored = findID(tasks, given.id);  // the ID as given, untrimmed
        if (stored != tasks.end()) {
          if (!given.createdAt) given.createdAt = stored->createdAt;
          if (runRecord == RunRecordSource::kStored) {
            given.lastRunAt = stored->lastRunAt;
            given.lastOutcome = stored->lastOutcome;
            given.lastOutput = stored->lastOutput;
          }
        }
        out.created = stored == tasks.end();
        ScheduledTask normalized = Normalize(commands, now, std::move(given));
        auto slot = findID(tasks, normalized.id);
        if (slot != tasks.end()) {
          *slot = normalized;
        } else {
          tasks.push_back(normalized);
        }
        out.task = std::move(normalized);
        return true;
      },
      OnFailure::Undo);
  return out;
}

Result<std::vector<ScheduledTask>> Store::insertNew(std::vector<ScheduledTask> tasks,
                                                    std::span<const models::Command> commands) {
  for (const auto& t : tasks) {
    if (auto valid = models::validateTimes(t); !valid) return std::unexpected(valid.error());
  }
  std::lock_guard lock(mu_);
  const Time now = localNow();
  std::vector<ScheduledTask> added;
  auto saved = changeLocked(
      [&](std::vector<ScheduledTask>& stored, std::vector<Kept>&) {
        std::set<std::string> taken;
        for (const auto& t : stored) taken.insert(text::toLower(t.id));
        for (auto& t : tasks) {
          if (!taken.insert(text::toLower(t.id)).second) continue;
          ScheduledTask normalized = Normalize(commands, now, std::move(t));
          taken.insert(text::toLower(normalized.id));
          stored.push_back(normalized);
          added.push_back(std::move(normalized));
        }
        return !added.empty();
      },
      OnFailure::Undo);
  if (!saved) return std::unexpected(saved.error());
  return added;
}

Result<bool> Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  bool found = false;
  auto saved = changeLocked(
      [&](std::vector<ScheduledTask>& tasks, std::vector<Kept>&) {
        auto it = findID(tasks, id);
        if (it == tasks.end()) return false;
        tasks.erase(it);
        found = true;
        return true;
      },
      OnFailure::Undo);
  if (!saved) return std::unexpected(saved.error());
  return found;
}

std::optional<ScheduledTask> Store::UpdateAfterRunResult(std::string_view id,
                                                         const runner::ExecutionResult& result,
                                                         std::span<const models::Command> commands) {
  std::lock_guard lock(mu_);
  const Time now = localNow();
  std::string outcome(models::kOutcomeFail);
  if (result.ExecutionState == runner::kExecutionLaunched) {
    outcome = models::kOutcomeLaunched;
  } else if (result.Success) {
    outcome = models::kOutcomeSuccess;
  }
  // Self-contained, since a record that could not be written is applied again to the file as it
  // stands at each later read.
  auto record = [now, outcome = std::move(outcome), output = result.Output,
                 cmds = std::make_shared<const std::vector<models::Command>>(
                     commands.begin(), commands.end())](ScheduledTask& t) {
    t.lastRunAt = now;
    t.updatedAt = now;
    t.lastOutcome = outcome;
    t.lastOutput = output;
    t = Normalize(*cmds, now, std::move(t));
  };
  std::optional<ScheduledTask> out;
  // A failed save is not reported; the record is kept in memory, so the task is not due again.
  (void)changeLocked(
      [&](std::vector<ScheduledTask>& tasks, std::vector<Kept>& kept) {
        auto it = findID(tasks, id);
        if (it == tasks.end()) return false;  // gone meanwhile
        kept.push_back({it->id, true, record});
        record(*it);
        out = it->Clone();
        return true;
      },
      OnFailure::Keep);
  return out;
}

std::optional<ScheduledTask> Store::UpdateAfterRun(std::string_view id, bool success, std::string_view output,
                                                   std::span<const models::Command> commands) {
  runner::ExecutionResult result;
  result.Success = success;
  result.Output = std::string(output);
  return UpdateAfterRunResult(id, result, commands);
}

std::vector<ScheduledTask> Store::Due(const Time& now) {
  std::lock_guard lock(mu_);
  refreshIfChanged();
  std::vector<ScheduledTask> out;
  for (const ScheduledTask& t : tasks_) {
    if (t.isEnabled && t.nextRunAt && *t.nextRunAt <= now) out.push_back(t.Clone());
  }
  return out;
}

}  // namespace quobex::schedules
