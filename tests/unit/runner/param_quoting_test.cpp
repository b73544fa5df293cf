#include "runner/param_quoting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_record.h"
#include "fakes/test_support.h"
#include "runner/executor.h"

namespace quobex::runner {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// What the program must receive: control characters (C0, DEL) as blanks, then the ends trimmed.
// The cases below have no other white space at their ends.
std::string AfterControlRule(std::string s) {
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Each value tries to create the marker file; none may, and each must arrive as its literal text.
std::vector<std::string> HostileValues(const std::string& m) {
  return {
      "'; touch " + m + "; '",
      "\"; touch " + m + "; \"",
      "'\\''; touch " + m + "; '\\''",
      "\\'; touch " + m + "; #",
      "\\\"; touch " + m + "; #\\",
      "$(touch " + m + ")",
      "`touch " + m + "`",
      "a; touch " + m,
      "a | touch " + m,
      "a && touch " + m,
      "a\ntouch " + m,
      "a\rtouch " + m + "\r\n",
      "a\0$(touch "s + m + ")",
      "a\t$(touch " + m + ")\t",
      "a\x7f$(touch " + m + ")",
      "\u2018$(touch " + m + ")\u2019 \u201c`touch " + m + "`\u201d",
      "a\u2028$(touch " + m + ")",
      "a\u0085$(touch " + m + ")",
      ";${IFS}touch${IFS}" + m,
      "$'\\x27'; touch " + m + "; $'\\x22'",
      "{params}; touch " + m + " '{params}' \"{params}\"",
      "$HOME ${HOME} \\$HOME \\ \\\\ *",
      std::string(6 * 1024, 'x') + "'\"$(touch " + m + ")`touch " + m + "`",
  };
}

TEST(ParameterQuotingUnderShTest, HostileParametersArriveLiterallyInEveryCommandStyle) {
  testing::TempDir dir;
  std::string marker = (dir / "marker").string();
  Executor executor{std::make_shared<UnavailableTerminalLauncher>(), ExecutorOptions{std::nullopt, 100ms}};
  struct Style {
    std::string command;
    bool allow;
  } styles[] = {
      {"printf '[%s]' {params}", false},
      {"printf '[%s]'", true},  // no placeholder: the parameter is appended
      {"printf '[%s]' '{params}'", false},
      {"printf '[%s]' \"{params}\"", false},
  };
  for (const Style& style : styles) {
    for (const std::string& value : HostileValues(marker)) {
      RunOutcome r = executor.ExecuteCommand(MakeCommand(style.command, style.allow), value, 10);
      EXPECT_TRUE(r.Success) << style.command << " / " << value << ": " << r.Output;
      EXPECT_EQ(r.Output, "[" + AfterControlRule(value) + "]") << style.command << " / " << value;
      EXPECT_FALSE(std::filesystem::exists(marker)) << style.command << " / " << value;
      std::filesystem::remove(marker);
    }
  }
}

// Contexts beyond the four styles, under the real /bin/sh: each output is what the text gives
// with the value in place, and no value runs.
TEST(ParameterQuotingUnderShTest, NestedAndEscapedContexts) {
  testing::TempDir dir;
  std::string marker = (dir / "marker").string();
  Executor executor{std::make_shared<UnavailableTerminalLauncher>(), ExecutorOptions{std::nullopt, 100ms}};
  const std::string v = "it's \"q\" $(touch " + marker + ") `touch " + marker + "` \\ \\' ;";
  struct Case {
    std::string command;
    std::vector<std::string> outputs;  // any one of them (a shell with or without $'...')
  } cases[] = {
      {"printf '[%s]' \"a$(printf '%s' {params})b\"", {"[a" + v + "b]"}},
      {"printf '[%s]' \"a$(printf '%s' \"<{params}>\")b\"", {"[a<" + v + ">b]"}},
      {"printf '[%s]' \"`printf '%s' '{params}'`\"", {"[" + v + "]"}},
      {"printf '[%s]' \"`printf '%s' {params}`\"", {"[" + v + "]"}},
      {"printf '[%s]' \"${UNSET_QX:-{params}}\"", {"[" + v + "]"}},
      {"printf '[%s]' ${UNSET_QX:-'{params}'}", {"[" + v + "]"}},
      {"printf '[%s]' \\{params}", {"[\\" + v + "]"}},
      {"printf '[%s]' \"\\{params}\"", {"[\\" + v + "]"}},
      {"printf '[%s]' ${params}", {"[$" + v + "]"}},
      {"printf '[%s]' \"${params}\"", {"[$" + v + "]"}},
      {"printf '[%s]' $'<{params}>'", {"[$<" + v + "$>]", "[<" + v + ">]"}},
      {"printf '[%s]' $'\\{params}'", {"[$\\\\" + v + "$]", "[\\" + v + "]"}},
      {"printf '[%s]' x # it's a comment {params}\nprintf '[%s]' '{params}'", {"[x][" + v + "]"}},
      {"cat <<EOF\n<{params}> it's\nEOF\ncat <<'Y'\n<{params}>\nY\nprintf '[%s]' '{params}'",
       {"<" + v + "> it's\n<" + v + ">\n[" + v + "]"}},
      {"cat <<-EOF\n\t<{params}>\n\tEOF\nprintf '[%s]' '{params}'", {"<" + v + ">\n[" + v + "]"}},
      {"printf '[%s]' \"it's\" '\"' {params} \"{params}\" '{params}'",
       {"[it's][\"][" + v + "][" + v + "][" + v + "]"}},
  };
  for (const Case& c : cases) {
    RunOutcome r = executor.ExecuteCommand(MakeCommand(c.command, false), v, 10);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command;
    std::filesystem::remove(marker);
    bool matched = false;
    for (const std::string& o : c.outputs) matched = matched || r.Output == o;
    EXPECT_TRUE(matched) << c.command << "\n  prepared: " << PrepareCommand(v, MakeCommand(c.command, false))
                         << "\n  output: " << r.Output;
  }

  // Appended inside a quote the text leaves open: the shell refuses the line, nothing runs.
  RunOutcome unclosed = executor.ExecuteCommand(MakeCommand("printf '[%s]' 'open", true), v, 10);
  EXPECT_FALSE(unclosed.Success) << unclosed.Output;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ParameterQuotingTest, ShTextByContext) {
  struct Case {
    std::string text;
    std::string param;
    std::string out;
  } cases[] = {
      {"echo {params}", "it's", "echo 'it'\\''s'"},
      {"echo '<{params}>'", "it's", "echo '<it'\\''s>'"},
      {"echo \"<{params}>\"", "$a`b\"c\\d'e", "echo \"<\\$a\\`b\\\"c\\\\d'e>\""},
      {"echo $'{params}'", "a'b", "echo $'''a'\\''b'$''"},
      {"echo \\'{params}", "x", "echo \\''x'"},  // an escaped quote opens nothing
      {"echo \"\\\"{params}\"", "x", "echo \"\\\"x\""},
      {"echo \\{params}", "x", "echo \\\\'x'"},
      {"echo ${params}", "x", "echo \\$'x'"},
      {"echo a#'{params}'", "x'", "echo a#'x'\\'''"},  // # inside a word starts no comment
      {"echo # '{params}\necho {params}", "x", "echo # ''x'\necho 'x'"},
      {"echo {params}{params}", "{params}", "echo '{params}''{params}'"},
      {"echo \"$(# it's\necho {params})\"", "x", "echo \"$(# it's\necho 'x')\""},
      // A here-document's lines: quotes there open nothing; $ ` \ are escaped unless the
      // delimiter was quoted.
      {"cat <<E\n'{params}\nE\necho '{params}'", "x'$", "cat <<E\n'x'\\$\nE\necho 'x'\\''$'"},
      {"cat <<\"E\"\n'{params}\nE\necho '{params}'", "x'$", "cat <<\"E\"\n'x'$\nE\necho 'x'\\''$'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substituteParameter(c.text, c.param, ScriptLanguage::Sh), c.out) << c.text;
  }
  EXPECT_EQ(appendParameter("echo \"open", "$x", ScriptLanguage::Sh), "echo \"open \\$x");
  EXPECT_EQ(appendParameter("echo", "it's", ScriptLanguage::Sh), "echo 'it'\\''s'");
}

TEST(ParameterQuotingTest, PowerShellTextByContext) {
  const std::string quotes = "'\u2018\u2019\u201a\u201b\"\u201c\u201d\u201e`$";
  struct Case {
    std::string text;
    std::string param;
    std::string out;
  } cases[] = {
      // Outside quotes: single-quoted, each single-quote character doubled.
      {"Write-Output {params}", quotes,
       "Write-Output '''\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b\"\u201c\u201d\u201e`$'"},
      // Inside '...' (opened and closed by any single-quote character): each doubled.
      {"Write-Output '<{params}>'", quotes,
       "Write-Output '<''\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b\"\u201c\u201d\u201e`$>'"},
      {"Write-Output \u2018<{params}>\u2019", "a'b", "Write-Output \u2018<a''b>\u2019"},
      {"Write-Output 'it''s {params}'", "x'", "Write-Output 'it''s x'''"},
      // Inside "..." (also opened by U+201C-U+201E): backtick before ` $ and each double quote.
      {"Write-Output \"<{params}>\"", quotes,
       "Write-Output \"<'\u2018\u2019\u201a\u201b`\"`\u201c`\u201d`\u201e```$>\""},
      {"Write-Output \u201c<{params}>\u201d", "$(x)", "Write-Output \u201c<`$(x)>\u201d"},
      {"Write-Output \"say \"\"hi\"\" {params}\"", "$x", "Write-Output \"say \"\"hi\"\" `$x\""},
      {"Write-Output \"it's {params}\"", "'", "Write-Output \"it's '\""},
      // A subexpression inside "..." is code again.
      {"Write-Output \"<$(Write-Output {params})>\"", "a'\"", "Write-Output \"<$(Write-Output 'a''\"')>\""},
      {"Write-Output @(\"x\", {params})", "a'", "Write-Output @(\"x\", 'a''')"},
      // The text's own backtick or $ right before the placeholder stays a plain character.
      {"Write-Output `{params}", "x", "Write-Output ``'x'"},
      {"Write-Output \"`{params}\"", "$x", "Write-Output \"```$x\""},
      {"Write-Output \"${params}\"", "(Get-Date)", "Write-Output \"`$(Get-Date)\""},
      // Here-strings: nothing is special in @'...'@, backtick escapes in @"..."@.
      {"Write-Output @'\nit's {params}\n'@", "a'$", "Write-Output @'\nit's a'$\n'@"},
      {"Write-Output @\"\nit's \"{params}\"\n\"@; Write-Output {params}", "a'$",
       "Write-Output @\"\nit's \"a'`$\"\n\"@; Write-Output 'a''$'"},
      // Comments: a quote there opens nothing.
      {"# it's {params}\nWrite-Output {params}", "x", "# it's 'x'\nWrite-Output 'x'"},
      {"<# it's #> Write-Output {params}", "x", "<# it's #> Write-Output 'x'"},
      {"Write-Output \"$(# it's\nWrite-Output {params})\"", "x",
       "Write-Output \"$(# it's\nWrite-Output 'x')\""},
      {"Write-Output a#'{params}'", "x'", "Write-Output a#'x'''"},
      // Each placeholder gets the context at its own place.
      {"powershell: Write-Output {params} '{params}' \"{params}\"", "a'$",
       "powershell: Write-Output 'a''$' 'a''$' \"a'`$\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substituteParameter(c.text, c.param, ScriptLanguage::PowerShell), c.out) << c.text;
  }
  EXPECT_EQ(appendParameter("Write-Output 'open", "it's", ScriptLanguage::PowerShell),
            "Write-Output 'open it''s");
  EXPECT_EQ(appendParameter("Write-Output", "it's", ScriptLanguage::PowerShell), "Write-Output 'it''s'");
}

TEST(ParameterQuotingTest, PrepareCommandPicksTheInterpreterAndKeepsWindowsTextAsItWas) {
  struct Case {
    std::string command;
    bool allow;
    std::string param;
    ShellSyntax syntax;
    std::string prepared;
  } cases[] = {
      {"echo '{params}'", false, "a'b\r\nc", ShellSyntax::Posix, "echo 'a'\\''b  c'"},
      {"echo \"{params}\"", false, "$x", ShellSyntax::Posix, "echo \"\\$x\""},
      {"  PowerShell: echo \"{params}\"", false, "$x", ShellSyntax::Posix, "  PowerShell: echo \"`$x\""},
      {"powershell: echo", true, "a\tb", ShellSyntax::Posix, "powershell: echo 'a b'"},
      // The Windows form quotes the same way at every place, as text.
      {"echo '{params}'", false, "a\"b", ShellSyntax::Windows, "echo '\"a\"\"b\"'"},
      {"powershell: echo \"{params}\"", false, "it's", ShellSyntax::Windows, "powershell: echo \"'it''s'\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrepareCommand(c.param, MakeCommand(c.command, c.allow), c.syntax), c.prepared) << c.command;
  }
}

}  // namespace
}  // namespace quobex::runner
