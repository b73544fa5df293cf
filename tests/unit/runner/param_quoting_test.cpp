/*
 * Checks that a run's parameter reaches a command as plain data, whatever quoting surrounds its
 * {params} placeholder. The tests that run commands pair an exact comparison of the output with a
 * marker file that a value would create if it were executed; the others compare the text or
 * refusal that substituteParameter and appendParameter return, without starting a shell. For sh
 * those writers leave a reference to QUOBEX_PARAMS in the text, while for PowerShell they write
 * the escaped value itself. A refusal met through the Executor shows as a failed result whose
 * Output holds the reason.
 */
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
  // The value with an embedded NUL needs its s suffix: as a plain literal it would end at the NUL
  // and lose the command after it. The value holding {params} shows that a substituted value is
  // not searched for placeholders again, and the last one puts its quotes and commands behind 6
  // KiB of filler, so that a long value is covered to its end.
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

// Runs every value through every style, so a value that breaks out of just one kind of quoting is
// still caught. The printf format is fixed and the value is only an argument to %s, so percent
// signs and backslashes in it are printed as they are.
TEST(ParameterQuotingUnderShTest, HostileParametersArriveLiterallyInEveryCommandStyle) {
  testing::TempDir dir;
  // The path is spliced unquoted into the touch commands of the values, so it must stay a single
  // plain shell word; otherwise a value that did run could create some other file and the check
  // would miss it.
  std::string marker = (dir / "marker").string();
  Executor executor{std::make_shared<UnavailableTerminalLauncher>(), ExecutorOptions{std::nullopt, 100ms}};
  struct Style {
    std::string command;
    // Lets the value be appended when the text has no placeholder. The styles with a placeholder
    // leave it false, since the value has a place already.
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
      // The brackets show lost or added characters at either end, including whitespace. A NUL byte
      // cannot be part of an argument or environment string, so the comparison is with
      // asHanded(value) and not with the value itself.
      EXPECT_EQ(r.Output, "[" + asHanded(value) + "]") << style.command << " / " << value;
      EXPECT_FALSE(std::filesystem::exists(marker)) << style.command << " / " << value;
      // Clears a marker left by a failing value, so that the next values are judged on their own;
      // removing a file that does not exist is no error here.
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
  // One value with both quote kinds, both forms of command substitution, backslashes and a
  // separator, so each case below meets all of them at once. It must not end in a newline: $( )
  // strips trailing newlines, and the cases that nest a printf in one would then print less than
  // v.
  const std::string v = "it's \"q\" $(touch " + marker + ") `touch " + marker + "` \\ \\' ;";
  // printf repeats its format while arguments remain, so two arguments give two bracketed groups,
  // as in "[x][...]". A backslash or $ of the text directly before the placeholder is expected in
  // the output as a plain character: \{params} prints a backslash and then v. UNSET_QX must not be
  // set in the environment, because its default a.b and its length 0 are part of an expected
  // output.
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"printf '[%s]' \"a$(printf '%s' {params})b\"", "[a" + v + "b]"},
      {"printf '[%s]' \"a$(printf '%s' \"<{params}>\")b\"", "[a<" + v + ">b]"},
      {"printf '[%s]' \"$( (printf '%s' '{params}') )\"", "[" + v + "]"},
      {"printf '[%s]' \\{params}", "[\\" + v + "]"},
      {"printf '[%s]' \"\\{params}\"", "[\\" + v + "]"},
      {"printf '[%s]' ${params}", "[$" + v + "]"},
      {"printf '[%s]' \"${params}\"", "[$" + v + "]"},
      {"printf '[%s]' \"${UNSET_QX:-a.b}{params}\" ${#UNSET_QX}", "[a.b" + v + "][0]"},
      {"printf '[%s]' x # it's a comment {params}\nprintf '[%s]' '{params}'", "[x][" + v + "]"},
      {"case {params} in x) echo no;; (*) printf '[%s]' {params} \\\n  '{params}';; esac", "[" + v + "][" + v + "]"},
      {"{ printf '[%s]' {params}; } 2>&1 | cat", "[" + v + "]"},
      {"x=1 export MSG={params}; printf '[%s]' \"$MSG\"", "[" + v + "]"},
      {"printf '[%s]' \"it's\" '\"' {params} \"{params}\" '{params}'",
       "[it's][\"][" + v + "][" + v + "][" + v + "]"},
  };
  for (const Case& c : cases) {
    ExecutionResult r = executor.ExecuteCommand(makeCommand(c.command, false), v, 10);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command;
    std::filesystem::remove(marker);
    // The streamed operands are evaluated only when the comparison fails, so PrepareCommand is
    // called just to show the line the shell was given.
    EXPECT_EQ(r.Output, c.output) << c.command << "\n  prepared: " << PrepareCommand(v, makeCommand(c.command))->line;
  }

  // Appended inside a quote the text leaves open: refused, nothing runs.
  ExecutionResult unclosed = executor.ExecuteCommand(makeCommand("printf '[%s]' 'open", true), v, 10);
  EXPECT_FALSE(unclosed.Success) << unclosed.Output;
  // The refusal takes the place of the command's output, so the whole message can be compared: a
  // printf that had run would have left its brackets here.
  EXPECT_EQ(unclosed.Output, parameterRefusal("its text ends inside a quote"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a writer gave: the text, or the refusal's message after "refused: ".
std::string outcomeText(const Result<std::string>& r) { return r ? *r : "refused: " + r.error().message; }

// The texts earlier faults were found with, as written, under the real /bin/sh: each is refused
// now, and nothing runs.
TEST(ParameterQuotingUnderShTest, TextsTheFaultsWereFoundWith) {
  testing::TempDir dir;
  const std::string marker = (dir / "marker").string();
  Executor executor{std::make_shared<UnavailableTerminalLauncher>(), ExecutorOptions{std::nullopt, 100ms}};
  // The parameters fit the construct they are paired with. Written into a here-document, EOF would
  // end the body early and turn the touch line after it into a command; a}b would close a ${...}
  // expansion at its brace. The form a[$(...)] matters where a shell such as bash takes a variable
  // name or evaluates arithmetic: it expands the subscript, which runs the command even though the
  // value was quoted correctly.
  struct Case {
    std::string command;
    std::string param;
    // The bare reason; parameterRefusal adds the common wording. It names the first construct that
    // stops the text, so a text with several of them, such as the case without its shell meaning
    // followed by eval, pins which one is reported.
    std::string reason;
  } cases[] = {
      {"echo \"$(case a in a) {params};; esac)\"", "a;touch " + marker, "it uses a case statement inside $( )"},
      {"cat <<EOF\n{params}\ntouch " + marker + "\nEOF", "EOF", "it uses a here-document (<<)"},
      {"cat <<'EOF'\n{params}\ntouch " + marker + "\nEOF", "EOF", "it uses a here-document (<<)"},
      {"echo \"$(cat <<'EOF'\n{params}\nEOF\n)\"", "EOF$(touch " + marker + ")", "it uses a here-document (<<)"},
      {"echo \"${x:-{params}}\"", "a}b", "it uses {params} inside a ${...} expansion with an operator"},
      // A case the shells do not enter, after a bare {, an assignment or a redirection.
      {"echo { case a in\neval \"echo {params}\"\necho esac", "$(touch " + marker + ")",
       "it uses eval, which runs text as code"},
      {"X=1 case a in\neval \"echo {params}\"\necho esac", "$(touch " + marker + ")",
       "it uses eval, which runs text as code"},
      {">/dev/null case a in\ntrap \"echo {params}\" EXIT\necho esac", "$(touch " + marker + ")",
       "it uses trap, which runs text as code"},
      {"echo { case a in\n[[ {params} -eq 1 ]]\necho esac", "a[$(touch " + marker + ")]", "it uses [[ ]]"},
      {"echo { case a in\nread {params} < /dev/null\necho esac", "a[$(touch " + marker + ")]",
       "{params} could reach read, which takes variable names"},
      // Name-taking forms, and names and commands from expansions.
      {"sleep 0 & wait -n -p {params}", "a[$(touch " + marker + ")]",
       "{params} could reach wait, which takes variable names"},
      {"printf -v{params} %s x", "a[$(touch " + marker + ")]",
       "{params} could be printf's format or its -v option: put a plain format first"},
      {"show() { local -n v=$1; echo \"$v\"; }; show {params}", "a[$(touch " + marker + ")]",
       "it defines a function"},
      {"f() { local \"$1\"; }; f {params}", "a[$(touch " + marker + ")]", "it defines a function"},
      {"d=declare; $d -i n; n={params}", "a[$(touch " + marker + ")]",
       "its command name $d is quoted or comes from an expansion"},
      {"o=-v; [ $o {params} ]", "a[$(touch " + marker + ")]",
       "{params} could be an operator of [: put it after an operator such as -n or ="},
      {"$(echo printf) -v {params} %s x", "a[$(touch " + marker + ")]",
       "its command name $(echo printf) is quoted or comes from an expansion"},
      {"declare { {params}", "a[$(touch " + marker + ")]",
       "{params} could reach declare as a variable's name: give it name=value with a plain name"},
      {"shopt -s extglob\necho @(#\"\n\"); [[ {params} -eq 1 ]] #\"", "a[$(touch " + marker + ")]",
       "the shell cannot read it (an unexpected ()"},
      {"x\\\n=1 eval {params}", "$(touch " + marker + ")", "it uses eval, which runs text as code"},
      {"I\\\nFS= read -r y {params}", "a[$(touch " + marker + ")]",
       "{params} could reach read, which takes variable names"},
      {"printf {params} x", "-va[$(touch " + marker + ")]",
       "{params} could be printf's format or its -v option: put a plain format first"},
      {"declare -n r; r={params}; \"$r\"", "a[$(touch " + marker + ")]", "it uses declare with an option"},
      {"PS4={params}; set -x; :", "$(touch " + marker + ")",
       "it assigns an expansion to PS4, which the shell reads as code or as where programs are"},
      {"OPTIND={params}", "a[$(touch " + marker + ")]",
       "it assigns an expansion to OPTIND, which the shell reads as code or as where programs are"},
  };
  for (const Case& c : cases) {
    // The text goes in without an explicit choice about appending, which does not matter here
    // because each text has a placeholder.
    ExecutionResult r = executor.ExecuteCommand(makeCommand(c.command), c.param, 10);
    EXPECT_FALSE(r.Success) << c.command;
    EXPECT_EQ(r.Output, parameterRefusal(c.reason)) << c.command;
    // Without a parameter nothing is checked: the text runs as it is.
    EXPECT_NE(executor.ExecuteCommand(makeCommand(c.command), "", 10).Output, parameterRefusal(c.reason));
  }
  // One check after the loop is enough, because nothing removes the marker in between: a command
  // that ran in any case, with its parameter or with the empty one, would have left it behind.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A negative value in arithmetic stays one operand: x-(-9), not x--9.
  ExecutionResult negative = executor.ExecuteCommand(makeCommand("x=5; printf '[%s]' $((x-{params}))"), "-9", 10);
  // The text becomes $((x-(${QUOBEX_PARAMS}))), so with x at 5 the shell computes 5-(-9), which is
  // 14.
  EXPECT_EQ(negative.Output, "[14]");
}

// In GBK, Big5 or Shift JIS a backslash or a quote byte can end a character: a text with bytes above
// 0x7F takes a parameter only under UTF-8 or C, and only when it does not switch the locale itself.
TEST(ParameterQuotingTest, ShTextsBeyondAsciiNeedAUtf8OrCLocale) {
  // The three bytes are one character in UTF-8, so the \" after them is an escaped quote and the
  // string runs on to the last quote, with the placeholder inside it. In GBK the bytes pair up as
  // e4 b8 and ad 5c: the backslash is swallowed, the quote closes the string, and [ -n {params} ]
  // becomes code. The same text thus puts the placeholder in two different contexts.
  const std::string cjk = "echo \"\xe4\xb8\xad\\\"; [ -n {params} ] #\"";
  // The encoding is recognised in either spelling, UTF-8 or utf8, and with a modifier such as
  // @euro after it.
  for (const char* locale : {"C.UTF-8", "en_US.utf8", "de_DE.UTF-8@euro", "C", "POSIX", ""}) {
    EXPECT_TRUE(substituteParameter(cjk, "x", ScriptLanguage::sh, locale)) << locale;
  }
  // A locale that names no encoding, such as zh_CN or en_US, is refused like one that names a
  // multibyte encoding, since nothing in its name says that it is UTF-8.
  for (const char* locale : {"zh_CN.GBK", "zh_TW.BIG5", "ja_JP.SJIS", "zh_CN", "en_US"}) {
    Result<std::string> r = substituteParameter(cjk, "x", ScriptLanguage::sh, locale);
    // Ends the test on an accepted text, because the next line reads the error and there is none
    // in a successful result.
    ASSERT_FALSE(r) << locale;
    EXPECT_EQ(r.error().message,
              parameterRefusal("it holds characters other than ASCII and runs under the locale " + std::string(locale) +
                               ", which is neither UTF-8 nor C"));
    // The check concerns the bytes of the text alone. The value may hold bytes above 0x7F under
    // every one of these locales, as it enters the text only as an ASCII reference.
    EXPECT_TRUE(substituteParameter("echo {params}", "\xe4\xb8\xad", ScriptLanguage::sh, locale)) << locale;
  }
  // Starting under UTF-8 does not help when the text itself changes the locale, whether by a plain
  // assignment or by export.
  EXPECT_FALSE(substituteParameter("LC_ALL=zh_CN.GBK\n" + cjk, "x", ScriptLanguage::sh, "C.UTF-8"));
  EXPECT_FALSE(substituteParameter("export LANG=zh_CN.GBK\n" + cjk, "x", ScriptLanguage::sh, "C.UTF-8"));
  // An all-ASCII text may set LC_ALL, here to C for a single command, even when the run starts
  // under GBK.
  EXPECT_TRUE(substituteParameter("LC_ALL=C sort {params}", "x", ScriptLanguage::sh, "zh_CN.GBK"));
}

TEST(ParameterQuotingTest, ShTextByContext) {
  // Q: the reference to the run's parameter as it reads outside quotes and inside them.
  const std::string q = "\"${QUOBEX_PARAMS}\"", in = "${QUOBEX_PARAMS}";
  // Inside '...' nothing expands, so the writer closes the quote, places q and opens the quote
  // again: '<{params}>' becomes '<'q'>', and an empty '' is left where the placeholder touches a
  // quote. A backslash before the placeholder is doubled, or it would escape the opening quote of
  // q. A $ is escaped, or it would form $"..." with q; this holds across a line continuation too,
  // since the shell joins the two lines. The value itself never shows in the expected text.
  struct Case {
    std::string text;
    std::string param;
    std::string out;
  } cases[] = {
      {"echo {params}", "it's", "echo " + q},
      {"echo '<{params}>'", "it's", "echo '<'" + q + "'>'"},
      {"echo \"<{params}>\"", "$a`b\"c\\d'e", "echo \"<" + in + ">\""},
      {"echo \\'{params}", "x", "echo \\'" + q},  // an escaped quote opens nothing
      {"echo \"\\\"{params}\"", "x", "echo \"\\\"" + in + "\""},
      {"echo \\{params}", "x", "echo \\\\" + q},
      {"echo ${params}", "x", "echo \\$" + q},
      {"echo \"${params}\"", "x", "echo \"\\$" + in + "\""},
      {"echo $\\\n{params}", "x", "echo \\$\\\n" + q},
      {"echo a#'{params}'", "x'", "echo a#''" + q + "''"},  // # inside a word starts no comment
      {"echo # '{params}\necho {params}", "x", "echo # '" + q + "\necho " + q},
      {"echo {params}{params}", "{params}", "echo " + q + q},
      {"echo \"$(# it's\necho {params})\"", "x", "echo \"$(# it's\necho " + q + ")\""},
      {"echo \"$( (echo {params}) )\" ${HOME:-/} ${#x} \"${x%%.*}\"", "x",
       "echo \"$( (echo " + q + ") )\" ${HOME:-/} ${#x} \"${x%%.*}\""},
      // A case pattern's ) ends the pattern; the commands after it are outside quotes.
      {"case {params} in (a) echo {params};; b|c) echo '{params}';; esac", "a;b",
       "case " + q + " in (a) echo " + q + ";; b|c) echo ''" + q + "'';; esac"},
      // Arithmetic takes a decimal integer, in parentheses so that a negative one stays one operand.
      {"echo $((x-{params}))\necho {params}", "-3", "echo $((x-(" + in + ")))\necho " + q},
      {"n={params}; echo \"$((n + 1))\"", "0", "n=" + q + "; echo \"$((n + 1))\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeText(substituteParameter(c.text, c.param, ScriptLanguage::sh)), c.out) << c.text;
  }
  EXPECT_EQ(outcomeText(appendParameter("echo", "it's", ScriptLanguage::sh)), "echo " + q);
  // Whitespace at the end of the text is dropped and one space written instead. If the newline
  // stayed, the parameter would stand on a line of its own and be run as a command name.
  EXPECT_EQ(outcomeText(appendParameter("echo a \n\t", "x", ScriptLanguage::sh)), "echo a " + q);
}

// Everything outside the grammar, and the parameters arithmetic cannot take.
TEST(ParameterQuotingTest, ShRefusesWhatItCannotProve) {
  // This message is used as it stands, without parameterRefusal: here the text is acceptable and
  // only the value is not.
  const std::string number = "refused: " + std::string(kParamsNotAWholeNumber);
  const auto refused = [](std::string_view reason) { return "refused: " + parameterRefusal(reason); };
  const std::string heredoc = refused("it uses a here-document (<<)");
  // A variable that was assigned the parameter counts as the parameter: n={params} followed by
  // $((n+1)), read "$n" or printf -v "$n" is refused like the direct use. The arithmetic cases
  // admit one spelling of each number: 010 would be read as octal 8, 08 is not valid octal, and +3
  // and -0 are turned away as well. The lower limit is -9223372036854775807, because a shell reads
  // the minus sign as an operator, and 9223372036854775808 alone does not fit in 64 bits.
  struct Case {
    std::string text;
    std::string param;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"cat <<EOF\n{params}\nEOF", "x", heredoc},
      {"cat <<'EOF' - \"$(\nprintf '%s' {params}\n)\"\nbody\nEOF", "x", heredoc},
      {"echo \"$(cat <<'EOF')\"\n{params}\nEOF", "x", heredoc},
      {"cat <\\\n<EOF\n{params}\nEOF", "x", heredoc},
      {": <<X\nX\necho {params}", "x", heredoc},  // anywhere in the text
      {"cat <<<{params}", "x", refused("it uses a here-string (<<<)")},
      {"cat <(echo {params})", "x", refused("it uses process substitution (<( ) or >( ))")},
      {"echo `echo {params}`", "x", refused("it uses backquotes (`...`)")},
      {"echo \"`:`\" {params}", "x", refused("it uses backquotes (`...`)")},
      {"echo $'a\\'' {params}'", "x", refused("it uses $'...' quoting")},
      {"echo $\"{params}\"", "x", refused("it uses $\"...\" quoting")},
      {"echo ${x:-{params}}", "x", refused("it uses {params} inside a ${...} expansion with an operator")},
      {"echo ${x:-'a'} {params}", "x", refused("it uses a ${...} expansion with an operator")},
      {"echo ${x:1} {params}", "x", refused("it uses a ${...} expansion with an operator")},
      {"echo ${a[1]} {params}", "x", refused("it uses a ${...} expansion with an operator")},
      {"echo ${!x} {params}", "x", refused("it uses a ${...} expansion with an operator")},
      {"echo ${x/a/b} {params}", "x", refused("it uses a ${...} expansion with an operator")},
      {"[[ {params} -eq 1 ]]", "1", refused("it uses [[ ]]")},
      {"(( {params} ))", "1", refused("it uses (( ))")},
      {"time (( {params} ))", "1", refused("it uses (( ))")},
      {"echo $[{params}]", "1", refused("it uses $[ ] arithmetic")},
      {"a[{params}]=1", "1", refused("it uses an array")},
      {"b=([{params}]=1)", "1", refused("it uses an array")},
      {"a[0]=x; echo {params}", "1", refused("it uses an array")},
      {"declare a[0]=x; echo {params}", "1", refused("it uses an array")},
      {"echo \"$(case a in a) {params};; esac)\"", "x", refused("it uses a case statement inside $( )")},
      {"let x={params}", "1", refused("it uses let, which evaluates its arguments as arithmetic")},
      {"declare -i x={params}", "1", refused("it uses declare with an option")},
      {"declare -n r; r={params}; \"$r\"", "x", refused("it uses declare with an option")},
      {"typeset x={params}", "x", ""},
      {"f() { local x={params}; }", "x", refused("it defines a function")},
      {"readonly x={params}", "x", ""},
      {"export x=\"{params}\"", "x", ""},
      {"export {params}", "x", refused("{params} could reach export as a variable's name: give it name=value with a "
                                       "plain name")},
      {"unset {params}", "x", refused("{params} could reach unset, which takes variable names")},
      {"time -p let x={params}", "1", refused("it uses let, which evaluates its arguments as arithmetic")},
      {"read {params} </dev/null", "x", refused("{params} could reach read, which takes variable names")},
      {"\\eval echo {params}", "x", refused("its command name \\eval is quoted or comes from an expansion")},
      {"X=1 command eval \"echo $(echo {params})\"", "x", refused("it uses eval, which runs text as code")},
      {"trap 'echo {params}' EXIT", "x", refused("it uses trap, which runs text as code")},
      {"f={params}; trap \"rm -f $f\" EXIT", "x", refused("it uses trap, which runs text as code")},
      {"eval 'let n'; echo {params}", "x", refused("it uses eval, which runs text as code")},
      {"alias l=let\nl {params}", "x", refused("it defines an alias")},
      {"n={params}; read \"$n\" </dev/null", "x", refused("{params} could reach read, which takes variable names")},
      {"n={params}; printf -v \"$n\" x", "x", refused("{params} could reach printf -v as a variable's name")},
      {"n={params}; [ -v \"$n\" ]", "x", refused("{params} could reach [ -v, which takes variable names")},
      {"printf -v out '%s' \"$HOME\"; echo {params}", "x", ""},
      {"mapfile -t lines </dev/null; echo {params}", "x", refused("it uses mapfile, which can run text as code")},
      {"test -v {params}", "x", refused("{params} could reach test -v, which takes variable names")},
      {"[ -v {params} ]", "x", refused("{params} could reach [ -v, which takes variable names")},
      {"printf -v {params} x", "x", refused("{params} could reach printf -v as a variable's name")},
      {"echo {params} &&\nlet x=1", "x", refused("it uses let, which evaluates its arguments as arithmetic")},
      {"n={params}; echo $((n+1))", "a[$(touch x)]", number},
      {"echo $(( {params} ))", "010", number},
      {"echo $(( {params} ))", "08", number},
      {"echo $(( {params} ))", "+3", number},
      {"echo $(( {params} ))", "-0", number},
      {"echo $(( {params} ))", "9223372036854775808", number},
      {"echo $(( {params} ))", "-9223372036854775808", number},
      {"echo $(( {params} ))", "-9223372036854775807", ""},
      {"echo $(( {params} ))", "12", ""},
      {"echo $(( \"{params}\" ))", "1", refused("it uses $(( )) with more than plain arithmetic")},
      {"echo $(( $(echo {params}) ))", "1", refused("it uses $(( )) with more than plain arithmetic")},
      {"echo $((1)+(2)) {params}", "1", refused("it uses $(( )) with more than plain arithmetic")},
      {"echo '{params}", "x", refused("its text ends inside a quote")},
      {"echo \"$(echo {params}\"", "x", refused("its text ends inside a quote")},
      {"echo $(echo {params}", "x", refused("its text ends inside a $( )")},
      {"printf %s {params} x y", "x", ""},
      {"test -n {params}", "x", ""},
  };
  for (const Case& c : cases) {
    std::string written = outcomeText(substituteParameter(c.text, c.param, ScriptLanguage::sh));
    if (c.refusal.empty()) {
      // An accepted text is only checked for not being a refusal; what is written for each context
      // is compared in full in ShTextByContext.
      EXPECT_FALSE(written.starts_with("refused: ")) << c.text << " / " << c.param << ": " << written;
    } else {
      EXPECT_EQ(written, c.refusal) << c.text << " / " << c.param;
    }
  }
  // An appended parameter: the end of the text must be outside quotes, comments and backslashes.
  struct Appended {
    // The parameter is written after a space. After a backslash that space would be escaped and
    // become part of the argument, and dropping the newline of "echo a\" plus newline leaves the
    // same ending. After # the parameter would be comment text and never reach the command.
    std::string text;
    std::string reason;
  } appended[] = {
      {"echo \"open", "its text ends inside a quote"},
      {"echo 'open", "its text ends inside a quote"},
      {"echo hi # note", "its text ends inside a comment"},
      {"echo \\", "its text ends after a backslash"},
      {"echo a\\\n", "its text ends after a backslash"},
      {"cat <<E\nE", "it uses a here-document (<<)"},
  };
  // appendParameter also applies the checks on the text as a whole, which is why the here-document
  // is refused although its body is closed and the end of the text lies outside any quote.
  for (const Appended& a : appended) {
    EXPECT_EQ(outcomeText(appendParameter(a.text, "x", ScriptLanguage::sh)), refused(a.reason)) << a.text;
  }
}

TEST(ParameterQuotingTest, PowerShellTextByContext) {
  // All the characters that PowerShell accepts as a single or double quote, the typographic ones
  // included, followed by the backtick and $. A writer that handled only the ASCII quotes would
  // let U+2019 end a '...' string.
  const std::string quotes = "'\u2018\u2019\u201a\u201b\"\u201c\u201d\u201e`$";
  // The value is part of the text here, so what is expected depends on both. In "`{params}" with
  // $x the text's backtick becomes two, which print as one, and a third escapes the $ of the
  // value. In "${params}" with (Get-Date) the text's own $ gets the backtick; without it, $ and
  // the value would join into the subexpression $(Get-Date) and run.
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
  // Unlike under sh, an open quote does not lead to a refusal: the value is written for the
  // context in which the text ends, so its quote is doubled and the string stays open.
  EXPECT_EQ(outcomeText(appendParameter("Write-Output 'open", "it's", ScriptLanguage::PowerShell)),
            "Write-Output 'open it''s");
  // With the end of the text outside quotes, the appended value gets quotes of its own.
  EXPECT_EQ(outcomeText(appendParameter("Write-Output", "it's", ScriptLanguage::PowerShell)),
            "Write-Output 'it''s'");
}

}  // namespace
}  // namespace quobex::runner
