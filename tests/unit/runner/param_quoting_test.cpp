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

// Each value tries to create the marker file; none may, and each must arrive as its literal text.
std::vector<std::string> hostileValues(const std::string& m) {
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
    for (const std::string& value : hostileValues(marker)) {
      ExecutionResult r = executor.ExecuteCommand(makeCommand(style.command, style.allow), value, 10);
      EXPECT_TRUE(r.Success) << style.command << " / " << value << ": " << r.Output;
      EXPECT_EQ(r.Output, "[" + asHanded(value) + "]") << style.command << " / " << value;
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
    ExecutionResult r = executor.ExecuteCommand(makeCommand(c.command, false), v, 10);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command;
    std::filesystem::remove(marker);
    bool matched = false;
    for (const std::string& o : c.outputs) matched = matched || r.Output == o;
    EXPECT_TRUE(matched) << c.command
                         << "\n  prepared: " << PrepareCommand(v, makeCommand(c.command, false))->line
                         << "\n  output: " << r.Output;
  }

  // Appended inside a quote the text leaves open: the shell refuses the line, nothing runs.
  ExecutionResult unclosed = executor.ExecuteCommand(makeCommand("printf '[%s]' 'open", true), v, 10);
  EXPECT_FALSE(unclosed.Success) << unclosed.Output;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a writer gave: the text, or the refusal's message after "refused: ".
std::string outcomeText(const Result<std::string>& r) { return r ? *r : "refused: " + r.error().message; }

// The texts the faults were found with, as written, under the real /bin/sh.
TEST(ParameterQuotingUnderShTest, TextsTheFaultsWereFoundWith) {
  testing::TempDir dir;
  const std::string marker = (dir / "marker").string();
  Executor executor{std::make_shared<UnavailableTerminalLauncher>(), ExecutorOptions{std::nullopt, 100ms}};
  // The parameter is the case item's command there: one word, looked up as a whole, so the
  // shell's message names all of it.
  const std::string word = "a;touch " + marker;
  ExecutionResult looked_up =
      executor.ExecuteCommand(makeCommand("echo \"$(case a in a) {params};; esac)\""), word, 10);
  EXPECT_NE(looked_up.Output.find(word + ": "), std::string::npos) << looked_up.Output;

  struct Case {
    std::string command;
    std::string param;
    std::string output;
  } cases[] = {
      {"cat <<EOF\n{params}\ntouch " + marker + "\nEOF", "EOF", "EOF\ntouch " + marker},
      {"cat <<'EOF'\n{params}\ntouch " + marker + "\nEOF", "EOF", std::string(kParamsEndHereDocument)},
      {"echo \"$(cat <<'EOF'\n{params}\nEOF\n)\"", "EOF$(touch " + marker + ")",
       std::string(kParamsEndHereDocument)},
      {"echo \"$(cat <<EOF\n{params}\nEOF\n)\"", "EOF$(touch " + marker + ")", "EOF$(touch " + marker + ")"},
      {"echo \"${x:-{params}}\"", "a}b", "a}b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(executor.ExecuteCommand(makeCommand(c.command), c.param, 10).Output, c.output) << c.command;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ParameterQuotingTest, ShTextByContext) {
  // Q: the reference to the run's parameter as it reads outside quotes and inside them.
  const std::string q = "\"${QUOBEX_PARAMS}\"", in = "${QUOBEX_PARAMS}";
  struct Case {
    std::string text;
    std::string param;
    std::string out;
  } cases[] = {
      {"echo {params}", "it's", "echo " + q},
      {"echo '<{params}>'", "it's", "echo '<'" + q + "'>'"},
      {"echo \"<{params}>\"", "$a`b\"c\\d'e", "echo \"<" + in + ">\""},
      {"echo $'{params}'", "a'b", "echo $''" + q + "$''"},
      {"echo \\'{params}", "x", "echo \\'" + q},  // an escaped quote opens nothing
      {"echo \"\\\"{params}\"", "x", "echo \"\\\"" + in + "\""},
      {"echo \\{params}", "x", "echo \\\\" + q},
      {"echo ${params}", "x", "echo \\$" + q},
      {"echo \"${params}\"", "x", "echo \"\\$" + in + "\""},
      {"echo a#'{params}'", "x'", "echo a#''" + q + "''"},  // # inside a word starts no comment
      {"echo # '{params}\necho {params}", "x", "echo # '" + q + "\necho " + q},
      {"echo {params}{params}", "{params}", "echo " + q + q},
      {"echo \"$(# it's\necho {params})\"", "x", "echo \"$(# it's\necho " + q + ")\""},
      // A case pattern's ) does not end the $( ); the commands after it are outside quotes.
      {"echo \"$(case a in (a) {params};; b|c) x;; esac)\" {params}", "a;b",
       "echo \"$(case a in (a) " + q + ";; b|c) x;; esac)\" " + q},
      {"echo \"${x:-{params}}\" ${x:-{params}}", "a}b", "echo \"${x:-" + in + "}\" ${x:-" + q + "}"},
      // The body of `...` is read again: the reference is escaped for the first reading.
      {"echo \"`echo {params}`\"", "x", "echo \"`echo \\\"\\${QUOBEX_PARAMS}\\\"`\""},
      // A here-document's lines: quotes there open nothing; the value itself goes in only when
      // the delimiter was quoted.
      {"cat <<E\n'{params}\nE\necho '{params}'", "x'$", "cat <<E\n'" + in + "\nE\necho ''" + q + "''"},
      {"cat <<\"E\"\n'{params}\nE\necho '{params}'", "x'$", "cat <<\"E\"\n'x'$\nE\necho ''" + q + "''"},
      {"cat <<-'E'\n\t{params}\n\tE\necho {params}", "E x", "cat <<-'E'\n\tE x\n\tE\necho " + q},
      // A continued line of an expanded here-document is no delimiter line.
      {"cat <<E\na\\\nE\n{params}\nE", "x", "cat <<E\na\\\nE\n" + in + "\nE"},
      // Arithmetic (a whole number only); << there is a shift, not a here-document.
      {"echo $(( {params} << 1 ))\n(( x = {params} ))\necho {params}", "-3",
       "echo $(( " + in + " << 1 ))\n(( x = " + in + " ))\necho " + q},
      {"echo ${a[{params}]} ${x:{params}:1} ${x:-{params}} $[{params}]", "+2",
       "echo ${a[" + in + "]} ${x:" + in + ":1} ${x:-" + q + "} $[" + in + "]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeText(substituteParameter(c.text, c.param, ScriptLanguage::sh)), c.out) << c.text;
  }
  EXPECT_EQ(outcomeText(appendParameter("echo \"open", "$x", ScriptLanguage::sh)), "echo \"open " + in);
  EXPECT_EQ(outcomeText(appendParameter("echo", "it's", ScriptLanguage::sh)), "echo " + q);
}

TEST(ParameterQuotingTest, ShRefusesWhatAReferenceCannotCarry) {
  const std::string here = "refused: " + std::string(kParamsEndHereDocument);
  const std::string number = "refused: " + std::string(kParamsNotAWholeNumber);
  struct Case {
    std::string text;
    std::string param;
    std::string refusal;  // empty: accepted
  } cases[] = {
      // A quoted here-document takes the value itself: no line may then end the document.
      {"cat <<'EOF'\n{params}\nEOF", "EOF", here},
      {"cat <<\\EOF\nE{params}\nEOF", "OF", here},
      {"cat <<-\"EOF\"\n\t\t{params}\nEOF", "EOF", here},
      {"cat <<'EOF'\n{params}\nEOF", "EOF x", ""},
      {"cat <<'EOF'\n{params}\nEOF", " EOF", ""},
      {"cat <<EOF\n{params}\nEOF", "EOF", ""},  // a reference never equals the delimiter
      // Inside $( ) bash ends the document at a line that only begins with the delimiter.
      {"echo \"$(cat <<'EOF'\n{params}\nEOF\n)\"", "EOF$(touch x)", here},
      {"echo \"`cat <<'EOF'\n{params}\n`\"", "EOF)", here},
      {"echo \"$(cat <<'EOF'\n{params}\nEOF\n)\"", "xEOF$(touch x)", ""},
      {"cat <<'EOF'\n{params}\nEOF", "EOF$(touch x)", ""},
      {"cat <<{params}\nx\n{params}", "EOF", here},
      // Arithmetic evaluates what it is given, also a quoted value: a[$(cmd)] runs cmd.
      {"echo $(( {params} ))", "a[$(touch x)]", number},
      {"echo \"$(( \"{params}\" ))\"", "1+1", number},
      {"(( {params} ))", "x", number},
      {"echo ${a[{params}]}", "x", number},
      {"echo ${a:{params}}", "1;", number},
      {"echo $[{params}]", "1 ", number},
      {"echo $(( $(echo {params}) ))", "x", number},
      {"echo `echo $(( {params} ))`", "x", number},
      {"echo $(( {params} ))", "12", ""},
      {"echo $(( {params} ))", "+", number},
  };
  for (const Case& c : cases) {
    std::string written = outcomeText(substituteParameter(c.text, c.param, ScriptLanguage::sh));
    if (c.refusal.empty()) {
      EXPECT_FALSE(written.starts_with("refused: ")) << c.text << " / " << c.param << ": " << written;
    } else {
      EXPECT_EQ(written, c.refusal) << c.text << " / " << c.param;
    }
  }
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
    EXPECT_EQ(outcomeText(substituteParameter(c.text, c.param, ScriptLanguage::PowerShell)), c.out) << c.text;
  }
  EXPECT_EQ(outcomeText(appendParameter("Write-Output 'open", "it's", ScriptLanguage::PowerShell)),
            "Write-Output 'open it''s");
  EXPECT_EQ(outcomeText(appendParameter("Write-Output", "it's", ScriptLanguage::PowerShell)),
            "Write-Output 'it''s'");
}

}  // namespace
}  // namespace quobex::runner
