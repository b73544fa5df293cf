/*
 * Checks how a stored command becomes a run, from the text and parameter to the reported result.
 * The fixture's tests start real shells through an Executor, while terminal commands end in a
 * launcher that just records what it was handed. The table tests further down start nothing: they
 * compare the line that PrepareCommand writes and the program, arguments and environment built
 * from such a line. On this system the parameter travels beside the line in QUOBEX_PARAMS, whereas
 * Windows lines and "powershell:" texts hold it quoted in the text.
 */
#include "runner/executor.h"
#include "runner/terminal_launcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "command_record.h"
#include "fakes/test_support.h"

namespace quobex::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands in for a terminal: it opens no window, keeps each request for later checks and reports a
// successful launch.
class RecordingLauncher : public TerminalLauncher {
 public:
  ExecutionResult Launch(const Context&, const TerminalLaunchRequest& request) override {
    // Stored as a copy, because the reference need not outlive the call.
    requests.push_back(request);
    ExecutionResult r;
    r.Success = true;
    r.ExecutionState = kExecutionLaunched;
    // A value the executor would not produce by itself, so finding it in the result shows that the
    // launcher's answer was passed on.
    r.RunID = "run-7";
    r.Output = "Launched in Terminal.";
    r.FailureKind = kFailureNone;
    return r;
  }
  std::vector<TerminalLaunchRequest> requests;
};

// GoogleTest builds a new fixture for each test, so the recorded requests start out empty every
// time.
class ExecutorTest : public ::testing::Test {
 protected:
  // Must be declared before executor: members are initialised in declaration order, and executor
  // is built from this pointer. The test keeps its own handle to read the requests afterwards.
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  Executor executor{launcher, ExecutorOptions{std::nullopt, 100ms}};

  // Runs a background command with no parameter and no permission for one. The timeout is in
  // seconds.
  ExecutionResult runLine(const std::string& line, int timeout = 10) {
    return executor.ExecuteCommand(makeCommand(line), "", timeout);
  }
};

TEST_F(ExecutorTest, BackgroundOutcomes) {
  ExecutionResult ok = runLine("printf '  \\n\\n  '");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.ExecutionState, kExecutionCompleted);
  EXPECT_EQ(ok.Output, "");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_FALSE(ok.TimedOut);
  EXPECT_EQ(ok.FailureKind, kFailureNone);
  EXPECT_EQ(ok.RunID, "");

  // With nothing printed, the status text takes the place of the output, so a failure is never
  // reported as an empty string here.
  ExecutionResult silent_fail = runLine("exit 3");
  EXPECT_FALSE(silent_fail.Success);
  EXPECT_EQ(silent_fail.ExecutionState, kExecutionFailed);
  EXPECT_EQ(silent_fail.Output, "exit status 3");
  EXPECT_EQ(silent_fail.ExitCode, 3);
  EXPECT_EQ(silent_fail.FailureKind, kFailureUnknown);

  // Text on stderr counts as output and is trimmed too. It replaces the status text, leaving the 4
  // in ExitCode alone.
  ExecutionResult loud_fail = runLine("echo '  oops  ' >&2; exit 4");
  EXPECT_EQ(loud_fail.Output, "oops");
  EXPECT_EQ(loud_fail.ExitCode, 4);

  // $$ is the shell's own process ID, so the shell itself dies from the signal. ExitCode is then
  // -1, unlike a timeout, which leaves it empty.
  ExecutionResult signalled = runLine("kill -TERM $$");
  EXPECT_FALSE(signalled.Success);
  EXPECT_EQ(signalled.Output, "signal: terminated");
  EXPECT_EQ(signalled.ExitCode, -1);
  EXPECT_EQ(signalled.FailureKind, kFailureUnknown);

  // Trimming touches the two ends and keeps the line break between the words.
  ExecutionResult trimmed = runLine("printf '\\n  two\\nlines \\n'");
  EXPECT_EQ(trimmed.Output, "two\nlines");
}

TEST_F(ExecutorTest, TimeLimitKillsAndReportsPartialOutput) {
  auto start = Clock::now();
  // The sleep is far longer than the limit, so returning within 5 seconds shows that the run was
  // cut short instead of waited out.
  ExecutionResult r = runLine("echo partial; sleep 30", 1);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ExecutionState, kExecutionFailed);
  // The trimmed partial output comes first, then a blank line, then the notice.
  EXPECT_EQ(r.Output, "partial\n\nCommand timed out after 1 seconds.");
  EXPECT_FALSE(r.ExitCode);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.FailureKind, kFailureTimeout);

  // A limit of zero has expired from the outset. There is no partial output, so the notice stands
  // without the blank line before it.
  ExecutionResult zero = runLine("echo never", 0);
  EXPECT_EQ(zero.Output, "Command timed out after 0 seconds.");
  EXPECT_TRUE(zero.TimedOut);
  EXPECT_FALSE(zero.ExitCode);
}

TEST_F(ExecutorTest, CallerCancellation) {
  testing::TempDir dir;
  const auto started = dir / "started";
  Context ctx = Context::withCancel(Context::background());
  // The call below blocks, so the cancellation needs a second thread. Waiting for the marker file
  // makes it hit a running command; without the wait it could fire before the start, which is the
  // separate case checked last.
  std::thread canceller([&] {
    // Cancelled once the command runs.
    EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(started); }));
    // Reached even if the wait above failed, since EXPECT_TRUE does not return, so the run still
    // gets cancelled.
    ctx.cancel();
  });
  auto start = Clock::now();
  ExecutionResult r =
      executor.ExecuteCommandContext(ctx, makeCommand("touch '" + started.string() + "'; sleep 30"), "", 10);
  // Joined before the checks, because the thread uses locals by reference and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(r.Success);
  // A cancellation in mid-run reads as exit status 1 with TimedOut false, which keeps it apart
  // from an expired limit.
  EXPECT_EQ(r.Output, "exit status 1");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.FailureKind, kFailureUnknown);

  // Reuses the context that is already cancelled: the command does not start, so there is no exit
  // code and the output is the context's own error.
  ExecutionResult with_output = executor.ExecuteCommandContext(ctx, makeCommand("echo hi"), "", 10);
  EXPECT_EQ(with_output.Output, "context canceled") << "fired before the start";
  EXPECT_FALSE(with_output.ExitCode);
  EXPECT_EQ(with_output.FailureKind, kFailureUnknown);
}

TEST_F(ExecutorTest, LingeringBackgroundProcessDoesNotHangTheRun) {
  auto start = Clock::now();
  // The sleep inherits the shell's output channel and holds it open after the shell has ended. A
  // run that waited for that channel to close would take 30 seconds.
  ExecutionResult r = runLine("sleep 30 & echo started");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "started");
}

TEST_F(ExecutorTest, ListeningSocketIsNotInherited) {
  // Opened the way a careless library would: no SOCK_CLOEXEC.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then writes it into
  // addr for the second bind.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The background sleep outlives the run; were the socket inherited, it would keep the port.
  ExecutionResult r = runLine("sleep 5 & ls -l /proc/$$/fd");
  // The test's own copy must be closed first, so that a copy in a child is what could still hold
  // the port.
  close(listener);
  EXPECT_TRUE(r.Success) << r.Output;
  // Shows that the listing of the shell's descriptors worked; without it, finding no "socket:"
  // would prove nothing.
  EXPECT_NE(r.Output.find("/dev/null"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("socket:"), std::string::npos) << r.Output;

  // The background sleep is still alive at this point, and a listening socket it had inherited
  // would make this bind fail.
  int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "the port is still held by a child";
  close(again);
}

TEST_F(ExecutorTest, ParameterReachesTheCommandAsOneLiteralArgument) {
  // The placeholder itself gives permission, while a text without one needs allow and gets the
  // value appended. Carriage return and line feed each become a blank, so "a\r\nb" arrives as a,
  // two blanks, b. An empty parameter leaves {params} as it stands, and "dropped" has neither
  // placeholder nor permission, so it vanishes.
  struct Case {
    std::string command;
    bool allow;
    std::string param;
    std::string output;
  } cases[] = {
      {"printf '<%s>' {params}", false, "it's $(echo hi) `id` \"q\" a\r\nb\\ ;",
       "<it's $(echo hi) `id` \"q\" a  b\\ ;>"},
      {"printf '<%s>'", true, "  $HOME * ?  ", "<$HOME * ?>"},
      {"printf '<%s>' {params} {params}", false, "x'y", "<x'y><x'y>"},
      {"printf '<%s>' {params}", false, "", "<{params}>"},
      {"printf '<%s>'", false, "dropped", "<>"},
  };
  for (const Case& c : cases) {
    ExecutionResult r = executor.ExecuteCommand(makeCommand(c.command, c.allow), c.param, 10);
    EXPECT_EQ(r.Output, c.output) << c.command << " / " << c.param;
    EXPECT_TRUE(r.Success);
  }
}

TEST_F(ExecutorTest, PowerShellKindRunsPwshFromTheSearchPath) {
  testing::TempDir bin;
  testing::writeAll(bin / "pwsh", "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\n");
  // The lookup needs an executable file, so the script gets its mode bits before the run.
  chmod((bin / "pwsh").c_str(), 0755);
  Executor with_pwsh(launcher, ExecutorOptions{bin.path().string(), 100ms});
  ExecutionResult r =
      with_pwsh.ExecuteCommand(makeCommand("PowerShell:  Write-Output {params}"), "it\u2019s 'x'", 10);
  EXPECT_TRUE(r.Success) << r.Output;
  // PowerShell also takes the typographic apostrophe as a single quote, so it is doubled just like
  // the ASCII one inside the quoted string.
  EXPECT_EQ(r.Output, "[-NoProfile][-Command][Write-Output 'it\u2019\u2019s ''x''']");

  // With an empty directory as the search path the program cannot be found; nothing starts, so
  // ExitCode stays empty.
  testing::TempDir empty;
  Executor without(launcher, ExecutorOptions{empty.path().string(), 100ms});
  ExecutionResult missing = without.ExecuteCommand(makeCommand("powershell: Get-Date"), "", 10);
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.Output, "exec: \"pwsh\": executable file not found in $PATH");
  EXPECT_FALSE(missing.ExitCode);
  EXPECT_EQ(missing.FailureKind, kFailureUnknown);
}

// A sensor runs in the background whatever its mode says, and modes are compared with case, so
// "Terminal" is not the terminal mode. The empty request list confirms both.
TEST_F(ExecutorTest, SensorsAndMiscasedModesRunInTheBackground) {
  models::Command sensor = makeCommand("echo 42");
  sensor.kind = std::string(models::kKindSensor);
  sensor.executionMode = "terminal";
  sensor.terminalCompletionBehavior = "close";
  models::Command capital = makeCommand("echo 43");
  capital.executionMode = "Terminal";

  ExecutionResult r = executor.ExecuteCommand(sensor, "", 10);
  EXPECT_EQ(r.ExecutionState, kExecutionCompleted);
  EXPECT_EQ(r.Output, "42");
  EXPECT_EQ(executor.ExecuteCommand(capital, "", 10).Output, "43");
  EXPECT_TRUE(launcher->requests.empty());
  EXPECT_EQ(sensor.executionMode, "terminal") << "the caller's record must not change";
}

TEST_F(ExecutorTest, TerminalModeGoesToTheLauncher) {
  models::Command c = makeCommand("tail -f {params}");
  c.executionMode = "terminal";
  c.terminalCompletionBehavior = "close";
  auto start = Clock::now();
  ExecutionResult r = executor.ExecuteCommand(c, " /var/log/a b ", 0);  // the time limit is not used
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ExecutionState, kExecutionLaunched);
  EXPECT_EQ(r.RunID, "run-7");
  // An ASSERT, because the next line indexes the first request.
  ASSERT_EQ(launcher->requests.size(), 1u);
  const TerminalLaunchRequest& req = launcher->requests[0];
  EXPECT_EQ(req.CommandID, "cmd-1");
  EXPECT_EQ(req.CommandName, "Test command");
  // The line holds a quoted reference, and the trimmed value travels in its own field, so its
  // blank cannot split it into two arguments.
  EXPECT_EQ(req.PreparedCommand, "tail -f \"${QUOBEX_PARAMS}\"");
  EXPECT_EQ(req.parameter, "/var/log/a b");
  EXPECT_EQ(req.CompletionBehavior, "close");

  // Completion behaviours are matched with case as well: "Close" is unknown and falls back to
  // leaveOpen. The empty parameter is passed on as no value at all, not as an empty string.
  c.terminalCompletionBehavior = "Close";
  (void)executor.ExecuteCommand(c, "", 10);
  EXPECT_EQ(launcher->requests.at(1).CompletionBehavior, "leaveOpen");
  EXPECT_EQ(launcher->requests.at(1).parameter, std::nullopt);

  // A parameter the command cannot take opens no window.
  c.command = "seq $(( {params} ))";
  // Shell arithmetic would evaluate the subscript and run id, so a placeholder inside $(( ))
  // accepts whole numbers alone. The request count stays at 2.
  ExecutionResult refused = executor.ExecuteCommand(c, "a[$(id)]", 10);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Output, kParamsNotAWholeNumber);
  EXPECT_EQ(refused.FailureKind, kFailureUnknown);
  EXPECT_EQ(launcher->requests.size(), 2u);
}

TEST_F(ExecutorTest, ParameterTravelsInTheEnvironmentOnly) {
  // The host's own environment may hold the variable (a host started from a command's run).
  testing::ScopedEnv stale(std::string(kParamsVariable).c_str(), "stale");
  // The form with a bare "-" prints "unset" just when the variable is absent; set but empty, it
  // would print "<>". The test can thus tell removal from blanking.
  const std::string show = "printf '<%s>' \"${QUOBEX_PARAMS-unset}\"";
  EXPECT_EQ(executor.ExecuteCommand(makeCommand(show + " {params}"), "x y", 10).Output, "<x y><x y>");
  EXPECT_EQ(executor.ExecuteCommand(makeCommand(show), "", 10).Output, "<unset>");
  // Tab and blanks trim down to nothing, which counts as no parameter even though the command
  // allows one.
  EXPECT_EQ(executor.ExecuteCommand(makeCommand(show, true), " \t ", 10).Output, "<unset>");
  EXPECT_EQ(executor.ExecuteCommand(makeCommand(show), "dropped", 10).Output, "<unset>");

  // The value equals the delimiter and would end the here-document if pasted in as text. The
  // refusal comes before a start, hence no exit code.
  ExecutionResult refused = executor.ExecuteCommand(makeCommand("cat <<'E'\n{params}\nE"), "E", 10);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ExecutionState, kExecutionFailed);
  EXPECT_EQ(refused.Output, parameterRefusal("it uses a here-document (<<)"));
  EXPECT_FALSE(refused.ExitCode);
  EXPECT_EQ(refused.FailureKind, kFailureUnknown);
}

// Both accessors must lead to the same object, and repeated calls must not build another.
TEST(DefaultExecutorTest, IsOneSharedExecutorOverTheRealLauncher) {
  const std::shared_ptr<Executor> shared = sharedDefaultExecutor();
  EXPECT_EQ(shared.get(), &defaultExecutor());
  EXPECT_NE(dynamic_cast<LinuxTerminalLauncher*>(&shared->launcher()), nullptr);
  EXPECT_EQ(sharedDefaultExecutor(), shared);
}

TEST(PrepareCommandTest, WindowsAndPosixQuoting) {
  // On Windows a double quote inside the value is doubled, so say "hi" becomes "say ""hi""". For
  // /bin/sh, a placeholder within single quotes closes them, adds the double-quoted reference and
  // opens them again, giving ''"${QUOBEX_PARAMS}"''. In a "powershell:" text within double quotes,
  // $x gets a backtick so that it stays literal. Control characters turn into blanks before the
  // ends are trimmed, so a final \x01 disappears.
  struct Case {
    std::string command;
    bool allow;
    std::string param;
    ShellSyntax syntax;
    std::string prepared;
    std::optional<std::string> parameter;  // what the line's references read
  } cases[] = {
      // The placeholder counts as permission; without a parameter it stays as it is.
      {"echo {params}", false, "a b", ShellSyntax::kWindows, "echo \"a b\"", std::nullopt},
      {"echo {params}", false, "", ShellSyntax::kWindows, "echo {params}", std::nullopt},
      {"echo {params}", true, " \t\n ", ShellSyntax::kWindows, "echo {params}", std::nullopt},
      {"dir", true, "C:\\", ShellSyntax::kWindows, "dir \"C:\\\"", std::nullopt},
      {"dir", false, "C:\\", ShellSyntax::kWindows, "dir", std::nullopt},
      {"echo {PARAMS}", false, "x", ShellSyntax::kWindows, "echo {PARAMS}", std::nullopt},
      {"echo", true, "say \"hi\"", ShellSyntax::kWindows, "echo \"say \"\"hi\"\"\"", std::nullopt},
      {"copy {params} {params}.bak", false, "f", ShellSyntax::kWindows, "copy \"f\" \"f\".bak", std::nullopt},
      {"echo", true,
       "a\r\nb\x7f"
       "c\x01",
       ShellSyntax::kWindows, "echo \"a  b c\"", std::nullopt},
      {"powershell: Write-Output", true, "it's", ShellSyntax::kWindows, "powershell: Write-Output 'it''s'",
       std::nullopt},
      {"  POWERSHELL:x {params}", false, "\u2018a\u2019\u201a\u201b\"", ShellSyntax::kWindows,
       "  POWERSHELL:x '\u2018\u2018a\u2019\u2019\u201a\u201a\u201b\u201b\"'", std::nullopt},
      // The Windows form quotes the same way at every place, as text.
      {"echo '{params}'", false, "a\"b", ShellSyntax::kWindows, "echo '\"a\"\"b\"'", std::nullopt},
      {"powershell: echo \"{params}\"", false, "it's", ShellSyntax::kWindows, "powershell: echo \"'it''s'\"",
       std::nullopt},
      // This system's /bin/sh reads a reference to the parameter, never the doubled double quotes;
      // a "powershell:" text holds the parameter quoted, and there is nothing to read.
      {"echo {params}", false, "it's \"q\"", ShellSyntax::kPosix, "echo \"${QUOBEX_PARAMS}\"", "it's \"q\""},
      {"echo", true, "a\r\nb", ShellSyntax::kPosix, "echo \"${QUOBEX_PARAMS}\"", "a  b"},
      {"echo {params}", false, "", ShellSyntax::kPosix, "echo {params}", std::nullopt},
      {"powershell: echo", true, "it's", ShellSyntax::kPosix, "powershell: echo 'it''s'", std::nullopt},
      {"echo '{params}'", false, "a'b\r\nc", ShellSyntax::kPosix, "echo ''\"${QUOBEX_PARAMS}\"''", "a'b  c"},
      {"echo \"{params}\"", false, "$x", ShellSyntax::kPosix, "echo \"${QUOBEX_PARAMS}\"", "$x"},
      {"  PowerShell: echo \"{params}\"", false, "$x", ShellSyntax::kPosix, "  PowerShell: echo \"`$x\"",
       std::nullopt},
      {"powershell: echo", true, "a\tb", ShellSyntax::kPosix, "powershell: echo 'a b'", std::nullopt},
  };
  for (const Case& c : cases) {
    // Result must be checked before p-> is used, hence the ASSERT below; the later comparisons are
    // EXPECTs, so one wrong row does not hide the rest.
    Result<PreparedLine> p = PrepareCommand(c.param, makeCommand(c.command, c.allow), c.syntax);
    ASSERT_TRUE(p) << c.command << ": " << p.error().message;
    EXPECT_EQ(p->line, c.prepared) << c.command << " / " << c.param;
    EXPECT_EQ(p->parameter, c.parameter) << c.command << " / " << c.param;
  }
}

TEST(BuildCommandTest, WindowsCommandLines) {
  // args hold the plain arguments, while commandLine is the single string with quoting applied. In
  // "dir C:\" the last backslash is doubled, since otherwise it would escape the closing quote.
  struct Case {
    std::string line;
    std::string program;
    std::vector<std::string> args;
    std::string commandLine;
  } cases[] = {
      {"PowerShell:  Get-Date",
       "powershell.exe",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "Get-Date"},
       "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command Get-Date"},
      {"echo \"a b\"", "cmd.exe", {"/C", "echo \"a b\""}, "cmd.exe /C \"echo \\\"a b\\\"\""},
      {"  dir  ", "cmd.exe", {"/C", "dir"}, "cmd.exe /C dir"},
      {"powershell:",
       "powershell.exe",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", ""},
       "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"\""},
      {"dir C:\\", "cmd.exe", {"/C", "dir C:\\"}, "cmd.exe /C \"dir C:\\\\\""},
      {"type C:\\x\\\"y", "cmd.exe", {"/C", "type C:\\x\\\"y"}, "cmd.exe /C \"type C:\\x\\\\\\\"y\""},
  };
  for (const Case& c : cases) {
    WindowsCommand wc = buildCommand(c.line);
    EXPECT_EQ(wc.program, c.program) << c.line;
    EXPECT_EQ(wc.args, c.args) << c.line;
    EXPECT_EQ(wc.commandLine, c.commandLine) << c.line;
  }

  // Without blanks the quote is escaped but not enclosed; a lone trailing backslash stays single.
  EXPECT_EQ(windowsQuotedArg(""), "\"\"");
  EXPECT_EQ(windowsQuotedArg("C:\\"), "C:\\");
  // Backslashes directly before a quote are doubled and one more escapes the quote: two become
  // four plus one, five in all.
  EXPECT_EQ(windowsQuotedArg("a\\\\\"b"), "a\\\\\\\\\\\"b");
  // A tab calls for enclosing quotes just as a blank does.
  EXPECT_EQ(windowsQuotedArg("tab\there"), "\"tab\there\"");
}

TEST(BuildCommandTest, ThisSystemsInterpreters) {
  using Names = std::vector<std::string>;
  // Without a parameter the variable is listed for removal, so a value in the host's environment
  // cannot reach the command.
  process::Invocation sh = buildShellCommand({"  echo hi | tr a-z A-Z ", std::nullopt});
  EXPECT_EQ(sh.program, "/bin/sh");
  EXPECT_EQ(sh.args, (Names{"-c", "echo hi | tr a-z A-Z"}));
  EXPECT_EQ(sh.env, Names{});
  EXPECT_EQ(sh.unsetEnv, Names{"QUOBEX_PARAMS"});
  // The value goes into the environment as it is, quotes included, because the shell does not
  // parse it again there. Setting and removing the variable exclude each other.
  process::Invocation with = buildShellCommand({"echo \"${QUOBEX_PARAMS}\"", "a 'b'"});
  EXPECT_EQ(with.env, Names{"QUOBEX_PARAMS=a 'b'"});
  EXPECT_EQ(with.unsetEnv, Names{});
  // The prefix is matched without regard to case and stripped, along with the blanks around the
  // rest. Unlike the Windows form, no execution policy is passed.
  process::Invocation ps = buildShellCommand({"PowerShell:  Get-Date ", std::nullopt});
  EXPECT_EQ(ps.program, "pwsh");
  EXPECT_EQ(ps.args, (Names{"-NoProfile", "-Command", "Get-Date"}));
  EXPECT_EQ(ps.unsetEnv, Names{"QUOBEX_PARAMS"});
}

}  // namespace
}  // namespace quobex::runner
