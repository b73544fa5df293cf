// The schedule store: the scheduled tasks of one "schedules.json", in file order.
//
// Several stores over one file live at once (the host services' long-lived one and a fresh one for
// each page, import or relay operation), so the file, not any store's memory, is the truth:
//  - every store over the same file shares one process-wide file lock;
//  - every change re-reads the file under that lock, applies itself by task ID to what the file
//    holds now and writes the result back (atomically, mode 0644), so no writer drops a task or a
//    change another writer has saved;
//  - a file that cannot be read or decoded is never overwritten, and a change that could not be
//    saved (the file unreadable, the write failed) is reported and undone: the store serves what
//    the file holds, and no later save writes what was answered as failed. Run records and
//    recalculated next runs are the exception, since nobody is told they failed and a task whose
//    run is forgotten would be due again at every tick: they stay in this store's memory, are
//    applied again by task ID to the file whenever it is read (never bringing back a task deleted
//    meanwhile), and are written with the first save that succeeds;
//  - List, Get and Due serve memory, but first re-read the file when it has changed on disk since
//    this store last read or wrote it (device, inode, size, modification and change times), so a
//    long-lived store sees other writers' changes from its next call on.
//
// Lock order: the store's own lock, then the file lock. Neither is held while calling out.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "models/command.h"
#include "models/scheduled_task.h"
#include "runner/executor.h"

namespace quobex::schedules {

// The time now, in the local zone. Tests inject their own.
using Clock = std::function<Time()>;

// Whose run record (last run, outcome, output) an upsert of a stored task writes: the given
// task's, or the stored one's, for writers that never edit it and may hold a stale copy.
enum class RunRecordSource { kGiven, kStored };

struct UpsertOutcome {
  models::ScheduledTask task;  // the task as stored
  bool created = false;        // no task with its ID was stored before
  Result<> saved;              // the error of reading or writing the file
};

class Store {
 public:
  // An empty store over the file; the owner calls Load. Without a clock, Time::Now.
  explicit Store(std::filesystem::path path, Clock clock = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the file. A missing file or one holding only white space gives no tasks; other read
  // errors are returned with the list unchanged; a decoding error is returned with the tasks
  // that decoded before it. Nothing is normalised.
  Result<> Load();

  // The store's own lock, for SaveLocked.
  std::unique_lock<std::mutex> lock();
  // Writes the run records and next runs not yet in the file over the file as it stands now; the
  // caller holds lock(). Fails with the read error when the file cannot be read or decoded.
  Result<> SaveLocked();

  // Sets every enabled task's next run from now and clears the disabled ones', then saves.
  // Nothing is saved when there are no tasks. Next runs that could not be saved stay in memory.
  Result<> RecalculateNextRunDates(const Time& now);

  // Copies of the tasks: those with a next run first, earliest first, then the others by
  // lower-cased name.
  std::vector<models::ScheduledTask> List();
  // The first task whose ID equals id without regard to case.
  std::optional<models::ScheduledTask> Get(std::string_view id);

  // Normalises the task (keeping the stored creation time when the task has none) and replaces
  // the stored task with its ID, or appends it; then saves. A task with a time outside years
  // 1–9999 (models::validateTimes) is refused and nothing changes; so is one that could not be
  // saved.
  UpsertOutcome Upsert(models::ScheduledTask task, std::span<const models::Command> commands,
                       RunRecordSource runRecord = RunRecordSource::kGiven);
  // Adds, in one change, each task whose lower-cased ID is neither stored nor earlier in the list,
  // normalised as Upsert does, and never touches a stored task. Gives the tasks added; a task with a
  // time outside years 1-9999 refuses the whole list, and a file that cannot be read or written
  // keeps nothing of it.
  Result<std::vector<models::ScheduledTask>> insertNew(std::vector<models::ScheduledTask> tasks,
                                                       std::span<const models::Command> commands);
  // Removes the task and saves: whether it was there, or the error of reading or writing the
  // file, in which case the task stays.
  Result<bool> Delete(std::string_view id);

  // Records one run that ended now and recomputes the next run from it; the updated task, or
  // nothing when the task has gone meanwhile. A failed save is not reported, and the record stays
  // in memory.
  std::optional<models::ScheduledTask> UpdateAfterRunResult(std::string_view id,
                                                            const runner::ExecutionResult& result,
                                                            std::span<const models::Command> commands);
  std::optional<models::ScheduledTask> UpdateAfterRun(std::string_view id, bool success,
                                                      std::string_view output,
                                                      std::span<const models::Command> commands);

  // Copies of the enabled tasks whose stored next run is set and not later than now, in file
  // order. Nothing is computed.
  std::vector<models::ScheduledTask> Due(const Time& now);

  const std::filesystem::path& path() const { return path_; }

  struct FileLock;  // shared by every store over the same file

 private:
  // A change kept in memory until a save succeeds: applied again to the task with this ID in the
  // file as it stands whenever the file is read.
  struct Kept {
    std::string id;
    bool runRecord = false;  // a run's record; else a recalculated next run
    std::function<void(models::ScheduledTask&)> apply;
  };
  // A change to a task list; it says whether there is anything to write, and hands what it did
  // to each task for keeping when the change is one that stays in memory.
  using ChangeFn = std::function<bool(std::vector<models::ScheduledTask>&, std::vector<Kept>&)>;
  // Whether a change that could not be saved is undone, or stays in memory to be written later
  // (run records and next runs only).
  enum class OnFailure { Undo, Keep };
  // One change, under the file lock: the file re-read, this store's kept changes and then this
  // one applied to what it holds, the result written and taken as the store's list. When the file
  // cannot be read or decoded, or the write fails, the error is returned and the change is undone
  // (with Keep: kept in memory). The caller holds mu_.
  Result<> changeLocked(const ChangeFn& change, OnFailure onFailure = OnFailure::Undo);

  // What stat showed of the file when this store last read or wrote it.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  struct Read {
    Result<> status;
    bool unreadable = false;                   // the bytes could not be read at all
    std::vector<models::ScheduledTask> tasks;  // with a decoding error: those decoded before it
    Stamp stamp;
  };

  Stamp statFile() const;
  Read readFileLocked() const;
  Result<> writeFileLocked(const std::vector<models::ScheduledTask>& tasks);
  void applyKept(std::vector<models::ScheduledTask>& tasks) const;
  void keep(std::vector<Kept> changes);
  void refreshIfChanged();
  Time localNow() const;

  std::mutex mu_;
  const std::filesystem::path path_;
  Clock clock_;
  std::shared_ptr<FileLock> fileLock_;
  std::vector<models::ScheduledTask> tasks_;
  std::vector<Kept> kept_;     // in the order they were made
  std::optional<Stamp> seen_;  // nothing until the first read or write
};

std::shared_ptr<Store> NewStore(std::filesystem::path path, Clock clock = {});

}  // namespace quobex::schedules
