// Import and export of a portable file with 10,000 commands and 1,000 scheduled tasks through the
// App, and the command library's scan over 500 desktop entries. Each is printed as milliseconds per
// run and as a ratio to a baseline measured in the same run on the same data:
//  - import: a plain read and parse of the same file;
//  - export: a plain read and parse of the file the export wrote;
//  - scan: a plain read of the same 500 files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "app/app.h"
#include "app/library/desktop_entries.h"
#include "app/local_data/import_export.h"
#include "base/files.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using namespace quobex;
using Clock = std::chrono::steady_clock;

// Each timed read or parse adds a size here. A volatile write must take place, so the optimiser
// can't drop the work whose result is otherwise unused.
volatile std::size_t g_sink = 0;

// The best of runs: milliseconds of one call of fn, after setup (not timed) before each.
double bestMillis(int runs, const std::function<void()>& setup, const std::function<void()>& fn) {
  // Starts above any real duration, so the first run replaces it. Keeping the smallest time rather
  // than an average leaves out runs slowed by other work on the machine.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // Callers with nothing to prepare pass {}, an empty std::function; calling that would throw
    // std::bad_function_call.
    if (setup) setup();
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// The ratio makes figures from different machines comparable: 150 ms against a baseline of 50 ms
// prints x 3.00. Missing the target only adds OVER to the line; the exit status stays the same.
void report(const char* what, double ms, double baseMs, const char* baseWhat, double targetMs) {
  std::printf("%-34s %9.2f ms  x%6.2f vs %-26s (%.2f ms)  target <= %.0f ms%s\n", what, ms, ms / baseMs,
              baseWhat, baseMs, targetMs, ms <= targetMs ? "" : "  OVER");
}

// A shell that answers the save dialog with one path and does nothing else.
class SaveToShell : public app::Shell {
 public:
  // The path is fixed here, so all the export runs are given the same file, which the baseline
  // after them reads back.
  explicit SaveToShell(std::string path) : path_(std::move(path)) {}
  void emitEvent(std::string_view, std::string) override {}
  void ShowWindow() override {}
  void hideWindow() override {}
  void unminimiseWindow() override {}
  void minimiseWindow() override {}
  void setAlwaysOnTop(bool) override {}
  void quit() override {}
  Result<> openURL(std::string_view) override { return {}; }
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return path_; }
  Result<std::string> messageDialog(const app::MessageDialogOptions&) override { return std::string(); }
  Result<> setClipboardText(std::string_view) override { return {}; }

 private:
  std::string path_;
};

// Builds the same records on each run, with the fields varied by remainders. Command 0 is a
// disabled sensor that takes parameters and has no history; command 1 is an enabled plain echo
// with a last run.
std::vector<models::Command> makeCommands(std::size_t n) {
  std::vector<models::Command> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    models::Command c;
    c.id = "cmd-" + std::to_string(i);
    c.name = "Command " + std::to_string(i);
    // The commands with {params} are the multiples of 3, the same ones that get allowParameters
    // below; keep the two tests in step.
    c.command = i % 3 ? "echo " + std::to_string(i) : "printf '%s\\n' {params}";
    c.voice = "run command " + std::to_string(i);
    c.kind = i % 4 ? "command" : "sensor";
    c.allowParameters = i % 3 == 0;
    c.isEnabled = i % 7 != 0;
    // Odd numbers carry a run history, so half of the records are longer than the others.
    if (i % 2) {
      c.lastRun = "7 Mar 2025 at 14:05:09";
      c.lastOutcome = "Success";
      c.lastResponse = "output of run " + std::to_string(i);
      c.numRuns = static_cast<int64_t>(i);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The commands argument is used as a modulus and must not be 0. With 1,000 tasks over 10,000
// commands the product peaks at 999 * 7 = 6993, so it never wraps and each task points to a
// different existing command.
std::vector<models::ScheduledTask> makeTasks(std::size_t n, std::size_t commands) {
  std::vector<models::ScheduledTask> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    models::ScheduledTask t;
    t.id = "task-" + std::to_string(i);
    t.name = "Task " + std::to_string(i);
    t.commandID = "cmd-" + std::to_string((i * 7) % commands);
    t.isEnabled = true;
    switch (i % 3) {
      case 0:
        t.scheduleType = "daily";
        t.timeOfDayMinutes = static_cast<int>(i % 1440);
        break;
      case 1:
        t.scheduleType = "weekly";
        // The remainder keeps the time within one day, 0 to 1439: task 112 gives 1456, which
        // becomes minute 16.
        t.timeOfDayMinutes = static_cast<int>((i * 13) % 1440);
        t.weekdays = std::vector<int>{2, 4, 6};
        break;
      default:
        t.scheduleType = "interval";
        // Task 2 gets 3 minutes, task 89 gets 90, and task 92 starts again at 3.
        t.intervalMinutes = static_cast<int>(i % 90) + 1;
        break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Ends the program with status 1 at the first failed preparation step, since figures over
// incomplete data would mean nothing. std::exit doesn't unwind main, so its cleanup at the end
// isn't reached.
void must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

// A data folder holding only the settings with one command.
void freshDataFolder(const fs::path& dir) {
  // Deleting the whole folder drops what an earlier import stored, so each run merges into the
  // same starting state. The ID "own" can't clash with the generated "cmd-" IDs.
  fs::remove_all(dir);
  fs::create_directories(dir);
  must(files::writeAtomic(
           dir / "config.json",
           R"({"name":"Bench","port":18099,"apiKeys":["bench-key"],"commands":[)"
           R"({"id":"own","name":"Own","command":"echo own","kind":"command","isEnabled":true}]})"),
       "write config.json");
}

}  // namespace

int main() {
  // The process ID keeps two benchmarks running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("quobex-bench-transfer-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const int runs = 5;

  // ---- Import and export of 10,000 commands and 1,000 tasks ----
  const auto commands = makeCommands(10'000);
  const auto tasks = makeTasks(1'000, commands.size());
  const std::string file = app::encodePortableImportExport(commands, tasks);
  std::printf("portable file: %zu commands, %zu tasks, %.1f MB\n", commands.size(), tasks.size(),
              static_cast<double>(file.size()) / 1e6);
  const fs::path importFile = root / "import.json";
  must(files::writeAtomic(importFile, file, {.mode = 0644}), "write the import file");

  // Only the file's top-level members are counted, but the parse has built the whole document by
  // then, which is the cost being measured.
  const double readParse = bestMillis(runs, {}, [&] {
    auto text = files::readFile(importFile);
    auto doc = json::parse(*text);
    g_sink = g_sink + doc->as_object().size();
  });

  const fs::path data = root / "data";
  std::shared_ptr<app::App> application;
  const double importMs = bestMillis(
      runs,
      [&] {
        // The previous App goes before its folder is deleted and written anew. Creating the new
        // one belongs to the setup too, so start-up time isn't counted.
        application.reset();
        freshDataFolder(data);
        app::AppOptions o;
        o.paths = app::dataPathsIn(data);
        application = app::App::NewApp(std::move(o));
      },
      [&] {
        // The read is timed on purpose: the baseline includes it as well, so the ratio shows what
        // the import adds.
        auto text = files::readFile(importFile);
        auto dash = application->ImportData(*text);
        if (!dash) {
          std::fprintf(stderr, "import: %s\n", dash.error().message.c_str());
          std::exit(1);
        }
        g_sink = g_sink + dash->commands.size() + dash->schedules.size();
      });
  report("import 10,000 commands + 1,000 tasks", importMs, readParse, "read+parse of the file", 200);

  // The data folder now holds all of them: export every item through the save dialog.
  const fs::path exportFile = root / "export.json";
  SaveToShell shell(exportFile.string());
  application->attachShell(shell);
  app::Dispatcher d;
  application->bindOperations(d);
  boost::json::array commandIDs, taskIDs;
  for (const auto& c : commands) commandIDs.emplace_back(c.id);
  for (const auto& t : tasks) taskIDs.emplace_back(t.id);
  // The arguments are one JSON array holding two lists, as in [["cmd-0","cmd-1"],["task-0"]].
  const std::string args = boost::json::serialize(boost::json::array{commandIDs, taskIDs});
  const double exportMs = bestMillis(runs, {}, [&] {
    auto n = d.call("SaveExportData", args);
    // The call replies with the number of items as text: 10,000 commands and 1,000 tasks. The
    // folder's "own" command isn't among the requested IDs.
    if (!n || *n != "11000") {
      std::fprintf(stderr, "export: %s\n", n ? n->c_str() : n.error().message.c_str());
      std::exit(1);
    }
  });
  // Has to come after the export runs, because it reads the file they wrote.
  const double readParseExport = bestMillis(runs, {}, [&] {
    auto text = files::readFile(exportFile);
    auto doc = json::parse(*text);
    g_sink = g_sink + doc->as_object().size();
  });
  report("export of the same (save dialog)", exportMs, readParseExport, "read+parse of the export", 200);
  // The App is declared before the shell and the dispatcher, so on return it would be destroyed
  // after them. Ending it here keeps it from outliving either.
  application->shutdown();
  application.reset();

  // ---- The library scan over 500 desktop entries ----
  const fs::path apps = root / "applications";
  fs::create_directories(apps / "vendor");
  std::vector<fs::path> entryFiles;
  for (int i = 0; i < 500; ++i) {
    const fs::path f =
        (i % 5 ? apps : apps / "vendor") / ("org.example.App" + std::to_string(i) + ".desktop");
    std::string body = "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Example App " +
                       std::to_string(i) + "\nName[de]=Beispiel " + std::to_string(i) +
                       "\nComment=An application of the benchmark\n" + "Exec=example-app-" +
                       std::to_string(i) + " %U\nIcon=example\nTerminal=false\n" + "Categories=Utility;\n" +
                       (i % 10 == 0 ? "NoDisplay=true\n" : "") +
                       "\n[Desktop Action new-window]\nName=New Window\nExec=example-app --new-window\n";
    must(files::writeAtomic(f, body, {.mode = 0644}), "write a desktop entry");
    entryFiles.push_back(f);
  }
  const double readFiles = bestMillis(runs, {}, [&] {
    for (const auto& f : entryFiles) g_sink = g_sink + files::readFile(f)->size();
  });
  // Of the 500 entries, the 50 multiples of 10 are marked NoDisplay, leaving 450. Those 50 are
  // among the 100 files in vendor, so the count is right only if the scan also descends into the
  // subfolder.
  const double scanMs = bestMillis(runs, {}, [&] {
    auto found = app::scanDesktopEntries(Context::background(), {apps});
    if (!found || found->size() != 450) {
      std::fprintf(stderr, "scan: unexpected result\n");
      std::exit(1);
    }
  });
  report("library scan of 500 desktop entries", scanMs, readFiles, "plain read of the 500 files", 100);

  fs::remove_all(root);
  return 0;
}
