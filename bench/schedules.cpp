// Cost per task of the schedule runner's tick (Due) and of the calendar (NextRun), at 1,000 and
// 10,000 tasks, so that growth with the number of tasks shows as the ratio of the per-task costs.
// Also the cost of one change (re-read, apply, write) at each size, which grows with the file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "models/scheduled_task.h"
#include "schedules/calendar.h"
#include "schedules/store.h"

namespace {

using quobex::Time;
using quobex::models::ScheduledTask;
namespace schedules = quobex::schedules;

// Keeps the optimiser from dropping a result.
volatile std::size_t g_sink = 0;

// Nanoseconds per call of fn, repeated until at least 200 ms have passed.
double nanosPerCall(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  fn();  // warm up
  std::size_t calls = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    fn();
    ++calls;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

// A mix of the four schedule types; every other task is due at `due`.
std::vector<ScheduledTask> makeTasks(std::size_t n, const Time& now, const Time& due) {
  std::vector<ScheduledTask> tasks;
  tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ScheduledTask t;
    t.id = "task-" + std::to_string(i);
    t.name = "Task " + std::to_string(i);
    t.commandID = "c" + std::to_string(i % 11);
    t.isEnabled = i % 5 != 0;
    switch (i % 4) {
      case 0:
        t.scheduleType = "daily";
        t.timeOfDayMinutes = static_cast<int>(i % 1440);
        break;
      case 1:
        t.scheduleType = "weekly";
        t.timeOfDayMinutes = static_cast<int>((i * 7) % 1440);
        t.weekdays = std::vector<int>{static_cast<int>(i % 7) + 1, static_cast<int>((i + 3) % 7) + 1};
        break;
      case 2:
        t.scheduleType = "interval";
        t.intervalMinutes = static_cast<int>(i % 120) + 1;
        t.createdAt = now.add(-std::chrono::hours(50));
        break;
      default:
        t.scheduleType = "once";
        t.runAt = now.add(std::chrono::minutes(static_cast<int>(i % 5000) - 2500));
        break;
    }
    t.nextRunAt = i % 2 ? due.add(std::chrono::hours(1)) : due.add(-std::chrono::seconds(1));
    t.createdAt = t.createdAt ? t.createdAt : now;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

struct Row {
  std::string name;
  std::size_t n;
  double perCall;
};

void print(const Row& r, const Row* base) {
  const double perItem = r.perCall / static_cast<double>(r.n);
  std::printf("%-28s %7zu tasks  %12.0f ns/call  %8.1f ns/task", r.name.c_str(), r.n, r.perCall, perItem);
  if (base) {
    const double basePerItem = base->perCall / static_cast<double>(base->n);
    std::printf("  x%.2f per task vs %zu", perItem / basePerItem, base->n);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // the Berlin rule, with or without a zone database
  tzset();
  const Time now = Time::localDate(2025, 3, 7, 8, 0, 0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quobex-bench-schedules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  const std::size_t sizes[] = {1000, 10000};
  std::printf("per-task cost; the ratio shows growth from %zu to %zu tasks (1.00 = linear)\n", sizes[0],
              sizes[1]);

  std::vector<Row> nextRun, due, change;
  for (std::size_t n : sizes) {
    const std::vector<ScheduledTask> tasks = makeTasks(n, now, now);
    nextRun.push_back({"NextRun (all tasks)", n, nanosPerCall([&] {
                         std::size_t found = 0;
                         for (const ScheduledTask& t : tasks) found += schedules::NextRun(now, t).has_value();
                         g_sink = g_sink + found;
                       })});

    const std::filesystem::path file = dir / ("schedules-" + std::to_string(n) + ".json");
    quobex::files::WriteOptions opts;
    opts.mode = 0644;
    if (auto w = quobex::files::writeAtomic(file, quobex::json::encodeIndent(tasks), opts); !w) {
      std::fprintf(stderr, "write %s: %s\n", file.c_str(), w.error().message.c_str());
      return 1;
    }
    auto store = schedules::NewStore(file, [&] { return now; });
    if (auto r = store->Load(); !r) {
      std::fprintf(stderr, "load: %s\n", r.error().message.c_str());
      return 1;
    }
    due.push_back({"Due (half due)", n, nanosPerCall([&] { g_sink = g_sink + store->Due(now).size(); })});
    change.push_back({"Upsert (re-read + write)", n, nanosPerCall([&] {
                        g_sink = g_sink + store->Upsert(tasks[1], {}).saved.has_value();
                      })});
  }
  for (const auto* rows : {&nextRun, &due, &change}) {
    for (std::size_t i = 0; i < rows->size(); ++i) print((*rows)[i], i ? &(*rows)[0] : nullptr);
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
