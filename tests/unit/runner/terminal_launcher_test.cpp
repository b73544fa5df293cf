/*
 * Drives LinuxTerminalLauncher inside a temporary folder, with stub programs on a private search
 * path and a starter that records starts, so no window opens. A launch makes a run-<id> folder
 * under the root holding command.sh, and hands that script to the first terminal program that
 * starts. The tests follow the folder through its life: its modes, its removal after a failed
 * launch, the sweep of old folders at construction and at the next launch, and the monitor that
 * waits for the "completed" marker. The wrapper tests then run command.sh with /bin/sh to see what
 * the command receives and that the marker is left.
 */
#include "runner/terminal_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.h"
#include "fakes/test_support.h"
#include "models/command.h"

namespace quobex::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using testing::readAll;
using testing::TempDir;
using testing::waitUntil;
using testing::writeAll;

// Taken from terminalOpenFailure instead of spelled out, so the tests check which of the two
// failures is reported and leave its wording free.
const std::string kShFailure = terminalOpenFailure(TerminalShell::sh);
const std::string kPwshFailure = terminalOpenFailure(TerminalShell::PowerShell);

// Finds programs on a private search path like the real starter, records starts instead of
// running them, and refuses to start the programs named in `failing`.
class RecordingStarter : public TerminalProcessStarter {
 public:
  explicit RecordingStarter(std::string path) : path_(std::move(path)) {}

  // Passes the private path on every lookup, so a stub added or removed between two launches
  // counts for the next one, even with the same launcher.
  Result<std::string> LookPath(const std::string& name) override { return process::LookPath(name, path_); }
  // The call is recorded before the failure is decided, so a refused start is in starts as well.
  // That is how the order test sees every attempt: with the first two programs failing, starts
  // holds three entries. The names in failing are bare file names, while program is a full path.
  Result<> Start(const std::string& program, const Args& args) override {
    std::lock_guard lock(mu);
    starts.push_back({program, args});
    if (failing.contains(fs::path(program).filename().string())) return fail("cannot start");
    return {};
  }

  struct Call {
    std::string program;
    Args args;
  };
  // Needed because the concurrent test reaches Start from 16 threads through one starter. The
  // tests themselves touch starts and failing without it, between launches made on a single
  // thread.
  std::mutex mu;
  std::vector<Call> starts;
  std::set<std::string> failing;

 private:
  std::string path_;
};

// The terminal stubs are looked up but not run, so their body does not matter. The pwsh stub can
// be run by the wrapper script, which is why the body can be chosen.
void makeStub(const fs::path& path, const std::string& body = "exit 0\n") {
  writeAll(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

// Splits the time into whole seconds and the nanoseconds left over, so 1,500,000,000 ns becomes 1
// s and 500,000,000 ns; t must not lie before 1970, or the remainder would be negative. The link
// flag ages a symbolic link itself and not its target. Call it after filling a folder, because
// adding an entry renews the folder's time.
void setAge(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// lstat looks at the path itself, so a link would not pass for its target. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing root gives an empty list, because the error code stops the iterator from throwing; the
// tests therefore use an empty answer for both "no root" and "nothing left in it". The order is
// whatever the directory yields, so compare whole lists only when one entry is expected.
std::vector<std::string> runFolders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("run-")) out.push_back(e.path().filename());
  }
  return out;
}

TerminalLaunchRequest Request(std::string prepared, std::string completion = "close",
                              std::optional<std::string> parameter = std::nullopt) {
  return TerminalLaunchRequest{"cmd-1", "A command", std::move(prepared), std::move(completion),
                               std::move(parameter)};
}

class TerminalLauncherTest : public ::testing::Test {
 protected:
  // Root is left unmade on purpose: the launcher or the test creates it, and the cancelled launch
  // is checked by its absence.
  void SetUp() override { fs::create_directory(bin); }

  // Construction already sweeps the root, so a test must set up root, its old folders and the
  // options before calling this.
  std::unique_ptr<LinuxTerminalLauncher> make(TerminalLauncherOptions o) {
    return std::make_unique<LinuxTerminalLauncher>(starter, root, std::move(o));
  }
  std::unique_ptr<LinuxTerminalLauncher> make() { return make(options); }

  // Every failed launch has the same shape, a cancelled one included: no run id, no exit code and
  // the kind kFailureTerminalUnavailable. Only the output tells the causes apart.
  void expectFailure(const ExecutionResult& r, const std::string& output) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ExecutionState, kExecutionFailed);
    EXPECT_EQ(r.RunID, "");
    EXPECT_EQ(r.Output, output);
    EXPECT_FALSE(r.ExitCode);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.FailureKind, kFailureTerminalUnavailable);
  }

  // Must stay the first member, since bin, root and starter are built from it in the order of
  // declaration.
  TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path root = tmp / "QuobexTerminal";
  std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>(bin.string());
  // The monitor is off unless a test switches it on.
  TerminalLauncherOptions options{nullptr, 24h, 0ms, 2s, 24h * 7};
};

TEST_F(TerminalLauncherTest, TriesTheTerminalProgramsInOrder) {
  // The preferred order of the programs. It serves as the stubs to create, as the set that fails
  // to start and as the attempts expected when none of them starts.
  const Args all = {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"};
  struct Case {
    std::string name;
    Args stubs;
    std::set<std::string> failing;
    Args tried;
    bool launched;
  } cases[] = {
      {"all present", all, {}, {"x-terminal-emulator"}, true},
      {"no x-terminal-emulator", {"gnome-terminal", "konsole", "xterm"}, {}, {"gnome-terminal"}, true},
      {"first two fail to start",
       all,
       {"x-terminal-emulator", "gnome-terminal"},
       {"x-terminal-emulator", "gnome-terminal", "konsole"},
       true},
      {"only xterm", {"xterm"}, {}, {"xterm"}, true},
      {"none on the path", {}, {}, {}, false},
      {"none starts", all, {all.begin(), all.end()}, all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh bin, stubs of the case before would still be found.
    fs::remove_all(bin);
    fs::create_directory(bin);
    for (const std::string& s : c.stubs) makeStub(bin / s);
    // A folder of the right name is no program.
    if (!std::count(c.stubs.begin(), c.stubs.end(), "x-terminal-emulator")) {
      fs::create_directory(bin / "x-terminal-emulator");
    }
    starter->starts.clear();
    starter->failing = c.failing;
    auto launcher = make();

    ExecutionResult r = launcher->Launch(Context::background(), Request("top"));

    // Stops the test on a wrong count, because the loop below indexes starts by the expected
    // attempts.
    ASSERT_EQ(starter->starts.size(), c.tried.size());
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      EXPECT_EQ(starter->starts[i].program, (bin / c.tried[i]).string());
    }
    if (!c.launched) {
      expectFailure(r, kShFailure);
      EXPECT_TRUE(runFolders(root).empty()) << "the workspace is removed again";
      continue;
    }
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.ExecutionState, kExecutionLaunched);
    EXPECT_EQ(r.Output, "Launched in Terminal.");
    EXPECT_FALSE(r.ExitCode);
    EXPECT_EQ(r.FailureKind, kFailureNone);
    ASSERT_FALSE(r.RunID.empty());
    EXPECT_EQ(r.RunID.find_first_not_of("0123456789"), std::string::npos) << r.RunID;

    fs::path dir = root / ("run-" + r.RunID);
    fs::path script = dir / "command.sh";
    // Failed attempts are checked too. When the first two programs fail, x-terminal-emulator was
    // given -e, gnome-terminal -- and konsole -e, all with the same script path, so one workspace
    // serves the whole launch.
    for (const auto& call : starter->starts) {
      std::string lead = call.program.ends_with("/gnome-terminal") ? "--" : "-e";
      EXPECT_EQ(call.args, (Args{lead, "/bin/sh", script.string()})) << call.program;
    }
    EXPECT_TRUE(fs::is_regular_file(script));
    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(dir), 0700);
    // The script needs no execute bit, as it is handed to /bin/sh as an argument.
    EXPECT_EQ(modeOf(script), 0600);
    EXPECT_EQ(runFolders(root), Args{"run-" + r.RunID});
    // Removed so that the next case again finds exactly one run folder, or none after a failure.
    fs::remove_all(dir);
  }
}

TEST_F(TerminalLauncherTest, EachEmulatorGetsItsOwnArguments) {
  Args seen;
  for (const TerminalEmulator& e : terminalEmulators()) {
    seen.push_back(e.name);
    Args args = terminalEmulatorArguments(e, "/r/run-1/command.sh");
    Args want = e.name == "gnome-terminal" ? Args{"--", "/bin/sh", "/r/run-1/command.sh"}
                                           : Args{"-e", "/bin/sh", "/r/run-1/command.sh"};
    EXPECT_EQ(args, want) << e.name;
  }
  // Fixes the order of the table as well as its names, since a launch tries the programs in this
  // order.
  EXPECT_EQ(seen, (Args{"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}));
}

TEST_F(TerminalLauncherTest, CancelledAndPowerShellFailures) {
  makeStub(bin / "xterm");
  auto launcher = make();

  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  // The cancellation is noticed before the root is created, so this must come before any launch
  // that would make it.
  expectFailure(launcher->Launch(cancelled, Request("top")),
                "Terminal launch was cancelled before it started.");
  EXPECT_FALSE(fs::exists(root)) << "nothing is prepared for a cancelled launch";

  // Without pwsh a "powershell:" line cannot run in the window.
  expectFailure(launcher->Launch(Context::background(), Request("PowerShell: Get-Date")), kPwshFailure);
  EXPECT_TRUE(starter->starts.empty());
  EXPECT_TRUE(runFolders(root).empty());

  // Now pwsh is there but no terminal program is. The message is still the PowerShell one, so the
  // kind of line decides it and not which program was lacking.
  fs::remove(bin / "xterm");
  makeStub(bin / "pwsh");
  expectFailure(launcher->Launch(Context::background(), Request("powershell: Get-Date")), kPwshFailure);
  EXPECT_TRUE(runFolders(root).empty());

  // A later cancellation changes nothing.
  makeStub(bin / "xterm");
  Context later = Context::withCancel(Context::background());
  ExecutionResult r = launcher->Launch(later, Request("powershell: Get-Date"));
  later.cancel();
  EXPECT_TRUE(r.Success);
  std::string script = readAll(root / ("run-" + r.RunID) / "command.sh");
  // The prefix is cut off, and the path and the rest of the line are each put in single quotes, so
  // the wrapper's shell passes Get-Date on as one argument.
  EXPECT_NE(script.find("'" + (bin / "pwsh").string() + "' -NoLogo -NoProfile -Command 'Get-Date'"),
            std::string::npos)
      << script;
}

TEST_F(TerminalLauncherTest, RefusesAnUnsafeRoot) {
  makeStub(bin / "xterm");
  // An hour past the 24 hour limit, so a sweep that did enter a refused root would delete run-123.
  // Its survival shows that the root was left alone.
  const auto old = std::chrono::system_clock::now() - 25h;
  const std::string lead = "Quobex could not prepare a temporary Terminal launcher: " + root.string();

  struct Case {
    std::string name;
    std::function<void()> make;
    std::string output;
    bool needsRoot = false;
  } cases[] = {
      {"symlink",
       [&] {
         fs::create_directory(tmp / "elsewhere");
         // The target gets the mode a good root has, so the link itself is the one thing left to
         // refuse.
         fs::permissions(tmp / "elsewhere", fs::perms(0700));
         fs::create_directory(tmp / "elsewhere" / "run-123");
         setAge(tmp / "elsewhere" / "run-123", old);
         fs::create_directory_symlink(tmp / "elsewhere", root);
       },
       lead + " is a symbolic link. Remove it and try again."},
      {"mode 0755",
       [&] {
         ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
         // mkdir's mode is cut down by the umask, whereas chmod sets exactly the 0755 that the
         // expected message quotes.
         ASSERT_EQ(chmod(root.c_str(), 0755), 0);
         fs::create_directory(root / "run-123");
         setAge(root / "run-123", old);
       },
       lead + " is open to other users (mode 0755, expected 0700). Remove it and try again."},
      {"a file", [&] { writeAll(root, "x"); }, lead + " is not a folder. Remove it and try again."},
      {"another user's",
       [&] {
         ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
         fs::create_directory(root / "run-123");
         setAge(root / "run-123", old);
         ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
       },
       lead + " belongs to another user. Remove it and try again.", true},
      {"parent is a file",
       [&] {
         writeAll(tmp / "file", "x");
         // Points the fixture's root below a regular file, where no folder can be made, so the
         // general message is expected. The loop puts the normal root back before the next case.
         root = tmp / "file" / "QuobexTerminal";
       },
       std::string(kTerminalPrepareFailed)},
  };
  const fs::path normal = root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root = normal;
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipping \"" << c.name << "\": changing a folder's owner needs root\n";
      continue;
    }
    c.make();
    std::string want = c.output;
    auto launcher = make();  // the sweep at construction must leave an unsafe root alone
    expectFailure(launcher->Launch(Context::background(), Request("top")), want);
    EXPECT_TRUE(starter->starts.empty());
    // For the link case the folder to inspect is the link's target. Where root is a file, or lies
    // below one, there is no folder and the check is skipped.
    fs::path inside = fs::is_symlink(root) ? fs::read_symlink(root) : root;
    if (fs::is_directory(inside)) {
      EXPECT_EQ(runFolders(inside), Args{"run-123"}) << "an unsafe root is not swept";
    }
    std::error_code ec;
    // Removing a link leaves its target in place, so the target is removed on its own. The error
    // code lets the cleanup pass over paths that a case did not make.
    fs::remove_all(root, ec);
    fs::remove_all(tmp / "elsewhere", ec);
    fs::remove_all(tmp / "file", ec);
  }
}

TEST_F(TerminalLauncherTest, SweepsStaleWorkspaces) {
  makeStub(bin / "xterm");
  // Whole seconds come back unchanged from the file system, which the folder aged exactly 24 hours
  // needs: a fraction lost there would move it off the limit.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Made with 0700 because a root open to others is refused and would not be swept at all.
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  fs::create_directory(tmp / "outside");
  auto folder = [&](const std::string& name, std::chrono::system_clock::time_point t) {
    fs::create_directory(root / name);
    setAge(root / name, t);
  };
  folder("run-123", now - 25h);
  folder("run-edge", now - 24h);  // exactly a day counts as stale
  folder("run-young", now - 24h + 1s);
  folder("Run-1", now - 25h);
  folder("xrun-2", now - 25h);
  writeAll(root / "run-old.txt", "");
  setAge(root / "run-old.txt", now - 25h);
  fs::create_directory_symlink(tmp / "outside", root / "run-link");
  setAge(root / "run-link", now - 25h);
  // Comes last, as each entry made above renews the root's own time. The root is old too and must
  // still outlive the sweep.
  setAge(root, now - 25h);

  TerminalLauncherOptions o = options;
  o.now = [&] { return now; };
  auto launcher = make(o);  // sweeps at once
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename());
  // Of seven entries, run-123 and run-edge are gone. Run-1 and xrun-2 show that the prefix must
  // match in case and at the start, run-old.txt that a plain file is kept, and run-link that a
  // link is neither removed nor followed.
  EXPECT_EQ(left, (std::set<std::string>{"run-young", "Run-1", "xrun-2", "run-old.txt", "run-link"}));
  EXPECT_TRUE(fs::is_directory(tmp / "outside"));

  // The next launch sweeps again, and never its own new folder.
  setAge(root / "run-young", now - 48h);
  ExecutionResult r = launcher->Launch(Context::background(), Request("top"));
  ASSERT_TRUE(r.Success);
  EXPECT_FALSE(fs::exists(root / "run-young"));
  EXPECT_TRUE(fs::is_directory(root / ("run-" + r.RunID)));
}

TEST_F(TerminalLauncherTest, MonitorRemovesTheWorkspaceAfterTheMarker) {
  makeStub(bin / "xterm");
  TerminalLauncherOptions o = options;
  // An interval above zero switches the monitor on. The short grace period keeps the test quick,
  // yet leaves room to see the folder still there after the marker.
  o.cleanupPollInterval = 10ms;
  o.cleanupGracePeriod = 300ms;
  auto launcher = make(o);

  ExecutionResult a = launcher->Launch(Context::background(), Request("top"));
  ExecutionResult b = launcher->Launch(Context::background(), Request("top", "leaveOpen"));
  ASSERT_TRUE(a.Success);
  ASSERT_TRUE(b.Success);
  fs::path da = root / ("run-" + a.RunID), db = root / ("run-" + b.RunID);
  // Time for about ten polls, so a monitor that did not wait for the marker would have removed the
  // folder by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(da)) << "no marker yet";

  // Taken before the marker is written, so the time measured from here is at least the marker's
  // age. If it is still under 300 ms further down, the grace period cannot have ended.
  const auto marked = std::chrono::steady_clock::now();
  writeAll(da / "completed", "");
  std::this_thread::sleep_for(50ms);
  // Looked up before the clock is read again. The other way round, a pause between the two could
  // let the folder go in good order and still fail the test.
  const bool kept = fs::exists(da);
  // Only while the grace period has surely not ended (a slow machine may sleep longer).
  if (std::chrono::steady_clock::now() - marked < o.cleanupGracePeriod) {
    EXPECT_TRUE(kept) << "removed before the grace period ended";
  }
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(da); }));
  EXPECT_TRUE(fs::exists(db)) << "another launch's folder is left until its own marker";

  writeAll(db / "completed", "");
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(db); }));

  // After a quiet spell the monitor starts again for a new launch.
  ExecutionResult c = launcher->Launch(Context::background(), Request("top"));
  fs::path dc = root / ("run-" + c.RunID);
  writeAll(dc / "completed", "");
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(dc); }));
}

TEST_F(TerminalLauncherTest, MonitorGivesUpAtItsTimeLimit) {
  makeStub(bin / "xterm");
  struct Case {
    std::string name;
    std::chrono::milliseconds poll, timeout;
  } cases[] = {
      {"time limit passed", 10ms, 100ms},
      {"no polling interval", 0ms, 5s},
      {"no time limit", 10ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalLauncherOptions o = options;
    o.cleanupPollInterval = c.poll;
    o.cleanupTimeout = c.timeout;
    o.cleanupGracePeriod = 10ms;
    auto launcher = make(o);
    ExecutionResult r = launcher->Launch(Context::background(), Request("top"));
    ASSERT_TRUE(r.Success);
    fs::path dir = root / ("run-" + r.RunID);
    // Outlasts the 100 ms limit of the first case, so there the marker comes after the monitor has
    // given up. In the other two cases a zero interval or a zero limit keeps the monitor from
    // acting at all.
    std::this_thread::sleep_for(250ms);
    writeAll(dir / "completed", "");
    // Twenty polls of 10 ms with a grace period of 10 ms: long enough for a monitor still at work
    // to have removed the folder.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::exists(dir)) << "left for the sweep";
  }
}

TEST_F(TerminalLauncherTest, ConcurrentLaunchesGetTheirOwnFolders) {
  makeStub(bin / "xterm");
  auto launcher = make();
  // Sized before the threads start, so the elements do not move and each thread writes to one of
  // its own.
  std::vector<ExecutionResult> results(16);
  {
    // The threads are joined when this vector leaves the inner block, so the results below are
    // read after the last launch has returned.
    std::vector<std::jthread> threads;
    for (auto& r : results) {
      threads.emplace_back([&] { r = launcher->Launch(Context::background(), Request("top")); });
    }
  }
  std::set<std::string> ids;
  for (const ExecutionResult& r : results) {
    ASSERT_TRUE(r.Success);
    ids.insert(r.RunID);
  }
  // The set drops repeated ids, so equal sizes mean 16 different ones.
  EXPECT_EQ(ids.size(), results.size());
  EXPECT_EQ(runFolders(root).size(), results.size());
}

// The wrapper is run here by /bin/sh itself, the way a terminal would, without any window.
class WrapperScriptTest : public TerminalLauncherTest {
 protected:
  // Goes through a real launch, so the script is the one a terminal would be given, and returns
  // its run folder. A failed launch is reported here but does not stop the test.
  fs::path prepare(const PreparedLine& prepared, const std::string& completion) {
    makeStub(bin / "xterm");
    // One launcher serves the whole test. Its monitor is off, so the folder and the marker stay in
    // place to be checked.
    if (!launcher) launcher = make();
    ExecutionResult r =
        launcher->Launch(Context::background(), Request(prepared.line, completion, prepared.parameter));
    EXPECT_TRUE(r.Success) << r.Output;
    return root / ("run-" + r.RunID);
  }
  fs::path prepare(const std::string& line, const std::string& completion) {
    return prepare(PreparedLine{line, std::nullopt}, completion);
  }
  // The terminal's environment holds a value of the parameter's variable from elsewhere.
  process::Outcome runScript(const fs::path& dir) {
    process::Invocation invocation{"/bin/sh",
                                   {(dir / "command.sh").string()},
                                   tmp.path().string(),
                                   {"SHELL=/bin/sh", std::string(kParamsVariable) + "=stale"}};
    // The time limit ends a wrapper that hangs, for instance in the shell that "leaveOpen" starts.
    return process::run(Context::withTimeout(Context::background(), 10s), invocation);
  }
  std::unique_ptr<LinuxTerminalLauncher> launcher;
};

TEST_F(WrapperScriptTest, RunsTheCommandLiterallyAndLeavesTheMarker) {
  const fs::path out = tmp / "out.txt";
  // Holds both kinds of quotes, both forms of command substitution and a semicolon. If the shell
  // ran any part of it, pwned or pwned2 would appear or the printed text would differ.
  const std::string param = "it's \"quoted\" $(touch " + (tmp / "pwned").string() + ") `touch " +
                            (tmp / "pwned2").string() + "`; echo no";
  models::Command c;
  // Prints the parameter three times: through a bare placeholder, through one already in single
  // quotes, and from the variable the wrapper sets. The -none part prints "none" when that
  // variable is unset.
  c.command = "printf '%s\\n' {params} '{params}' > " + out.string() + "; printf '%s\\n' \"${" +
              std::string(kParamsVariable) + "-none}\" >> " + out.string();
  Result<PreparedLine> prepared = PrepareCommand(param, c);
  ASSERT_TRUE(prepared);
  Result<PreparedLine> without = PrepareCommand("", c);
  ASSERT_TRUE(without);

  for (std::string completion : {"close", "leaveOpen"}) {
    SCOPED_TRACE(completion);
    // Otherwise the output of the round before could pass for this one's if the command did not
    // run.
    fs::remove(out);
    fs::path dir = prepare(*prepared, completion);
    process::Outcome o = runScript(dir);
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_EQ(readAll(out), param + "\n" + param + "\n" + param + "\n");
    // Without a parameter the placeholder stays, and the terminal's own value does not reach the
    // command.
    fs::path plain = prepare(*without, completion);
    EXPECT_EQ(runScript(plain).exitCode, 0);
    // The first redirection empties the file, so only this run's lines are left. "none" shows that
    // the "stale" value set by runScript was removed and not passed on.
    EXPECT_EQ(readAll(out), "{params}\n{params}\nnone\n");
    EXPECT_FALSE(fs::exists(tmp / "pwned"));
    EXPECT_FALSE(fs::exists(tmp / "pwned2"));
    EXPECT_TRUE(fs::is_regular_file(dir / "completed"));
    EXPECT_EQ(fs::file_size(dir / "completed"), 0u);
    if (completion == "close") {
      EXPECT_EQ(o.output, "");
    } else {
      EXPECT_NE(o.output.find("The command has finished. This window stays open; type exit to close it."),
                std::string::npos)
          << o.output;
    }
  }
}

TEST_F(WrapperScriptTest, MarkerFollowsAFailingOrInterruptedCommand) {
  struct Case {
    std::string name, prepared;
  } cases[] = {
      {"exit", "echo before; exit 7"},
      {"syntax error", "if then fi ("},
      // Ctrl+C reaches the wrapper too; it must outlive the command.
      {"interrupt", "kill -INT $PPID; sleep 0.2; echo after > " + (tmp / "after").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = prepare(c.prepared, "close");
    process::Outcome o = runScript(dir);
    // The wrapper ends with 0 whatever the command did: its exit 7 is not passed on, and a line
    // that cannot be parsed does not keep the wrapper from writing the marker.
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_TRUE(fs::exists(dir / "completed"));
  }
  // The signal goes to the parent of the command's shell, and the short sleep gives it time to
  // arrive. This file shows that the command still ran to its end.
  EXPECT_EQ(readAll(tmp / "after"), "after\n");
}

TEST_F(WrapperScriptTest, PowerShellLinesRunThroughPwsh) {
  // A stand-in pwsh that prints the arguments it was given, one a line.
  makeStub(bin / "pwsh", "printf '[%s]\\n' \"$@\"\n");
  for (std::string completion : {"close", "leaveOpen"}) {
    SCOPED_TRACE(completion);
    // The blanks around the line and after the prefix go, and the prefix matches in any of the
    // cases tried here. The doubled quote belongs to PowerShell and must come through the sh
    // quoting unchanged.
    fs::path dir = prepare("  PowerShell:  Write-Output 'it''s'  ", completion);
    process::Outcome o = runScript(dir);
    EXPECT_EQ(o.exitCode, 0) << o.output;
    // The stub prints one bracketed line per argument, so this also shows that the command arrives
    // as a single argument, blanks and quotes included.
    std::string want = "[-NoLogo]\n[-NoProfile]\n[-Command]\n[Write-Output 'it''s']\n";
    if (completion == "leaveOpen") {
      // The shell left open is PowerShell again.
      want +=
          "\nThe command has finished. This window stays open; type exit to close it.\n"
          "[-NoLogo]\n[-NoProfile]\n";
    }
    EXPECT_EQ(o.output, want);
    EXPECT_TRUE(fs::exists(dir / "completed"));
  }
}

TEST_F(TerminalLauncherTest, WithoutAStarterNoWindowOpens) {
  makeStub(bin / "xterm");
  // Built directly, since make() would pass the recording starter. The xterm stub is there to show
  // that a program on the path does not help without a starter.
  LinuxTerminalLauncher launcher(std::make_shared<AbsentProcessStarter>(), root, options);
  expectFailure(launcher.Launch(Context::background(), Request("top")), kShFailure);
  expectFailure(launcher.Launch(Context::background(), Request("powershell: Get-Date")), kPwshFailure);
  EXPECT_TRUE(runFolders(root).empty());
}

TEST(TerminalRootTest, PerUserRuntimeFolderFirst) {
  EXPECT_EQ(terminalWorkspaceRoot("/run/user/1000", "/tmp"), "/run/user/1000/QuobexTerminal");
  EXPECT_EQ(terminalWorkspaceRoot("", "/var/tmp"), "/var/tmp/QuobexTerminal");
  // A relative runtime folder is treated like an empty one, so the root does not depend on the
  // current folder.
  EXPECT_EQ(terminalWorkspaceRoot("relative/dir", "/tmp"), "/tmp/QuobexTerminal");
}

TEST(NewExecutorTest, BuildsTheRealLauncherWhichSweeps) {
  TempDir tmp;
  const char* had = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the setenv below may overwrite the text that had points to. Afterwards
  // had only tells whether the variable was set.
  std::string old = had ? had : "";
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  fs::path root = tmp / "QuobexTerminal";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  fs::create_directory(root / "run-9");
  setAge(root / "run-9", std::chrono::system_clock::now() - 25h);

  // Must follow the change of the environment and the old folder: the root is chosen and swept
  // during this call, and the default age limit has to count 25 hours as stale.
  Executor e = NewExecutor();
  auto* launcher = dynamic_cast<LinuxTerminalLauncher*>(&e.launcher());
  ASSERT_NE(launcher, nullptr);
  EXPECT_EQ(launcher->root(), root);
  EXPECT_FALSE(fs::exists(root / "run-9"));

  // Puts the variable back for tests that run later in the same process, keeping unset apart from
  // set but empty.
  if (had) {
    setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace quobex::runner
