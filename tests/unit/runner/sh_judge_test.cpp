/*
 * Checks two independent ways of refusing a shell text that holds {params}. The first takes the
 * text through tokenize, parse and judge, each stage running only when the one before it
 * succeeded, and compares the outcome word for word. The second, guard, gets the raw text and
 * needs none of those results, so it still has a say where the parser reads a text differently
 * from the shell. The expected messages are part of what is tested: rewording one means changing
 * its rows.
 */
#include "runner/sh_judge.h"

#include <gtest/gtest.h>

#include <string>

namespace quobex::runner::sh {
namespace {

// "" when the judge allows the text; else its reason.
std::string judged(const std::string& text) {
  // A tokenizer or parser error gets its stage in front, while the judge's own reason stays bare.
  // A row with a bare reason therefore also shows that the text got through tokenize and parse:
  // "it uses an array" coming from parse would read "syntax: it uses an array" and fail the row.
  Result<Tokens> t = tokenize(text);
  if (!t) return "tokens: " + t.error().message;
  Result<List> l = parse(t->tokens);
  if (!l) return "syntax: " + l.error().message;
  Result<void> j = judge(*l);
  return j ? "" : j.error().message;
}

// Keeps the judge from growing too strict. Several texts sit right beside a refused form in the
// next test: "set -- {params}" passes but "set {params}" does not, "set -eu" passes but "set -euo
// pipefail" does not, and printf passes once a plain format stands before {params}.
TEST(ShJudgeTest, EverydayTextsAreAllowed) {
  for (const char* text : {
           "echo Hello {params}",
           "printf '%s\\n' {params} | tr a-z A-Z > /tmp/out.txt",
           "cd /srv/app && git checkout {params}",
           "x={params}; echo \"$x\"; [ -n \"$x\" ] && echo set",
           "export MSG={params}; readonly R={params}; local_var={params} /usr/bin/env",
           "if [ \"{params}\" = on ]; then echo on; elif test {params} != off; then echo other; fi",
           "case {params} in start|stop) systemctl --user {params} app;; *) echo no;; esac",
           "for f in {params}; do echo \"$f\"; done; while read -r line; do echo \"$line\"; done < /etc/hostname",
           "command -p ls {params}; exec printf '%s' {params}; time -p ls; nohup sleep {params} &",
           "timeout 5 ping -c 1 {params}; sleep 1 & wait $!",
           "[ $? -eq 0 ] || [ {params} ] || [ ! -d {params} ] || [ {params} -lt 3 ]",
           "printf -v out '%s' {params}; printf -- '%s' {params}; echo \"$out\"",
           "set -eu; set -- {params}; echo \"$1\"; shift",
           "getopts ab opt; unset tmp; read -r -p 'Name: ' name; hash -r",
           "echo $(( {params} * 2 )); n=$(( 1 + 2 ))",
           "echo \"${HOME:-/tmp}\" ${#x} \"${x%.txt}\" ${x##*/}",
       }) {
    EXPECT_EQ(judged(text), "") << text;
  }
}

// The reason names the command that would receive the value, so these rows fix how wrappers are
// looked through: in "exec -a x read {params}" the x belongs to -a, and read is what gets
// reported. Values are followed through variables: in "x={params}; export "$x"" the placeholder is
// never an argument of export, yet the text is refused. A backslash before a newline joins the
// lines, so the row with x and =1 on two lines is the assignment x=1 before the command eval. One
// row is allowed: "[ -v x ]" tests a fixed name.
TEST(ShJudgeTest, RefusesWhatCouldHandTheParameterToCodeOrToANamesPlace) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      // Command names from expansions or quotes, also through command/exec/time/nohup.
      {"{params}", "its command name {params} is quoted or comes from an expansion"},
      {"d=declare; $d -i n; n={params}", "its command name $d is quoted or comes from an expansion"},
      {"$(echo printf) -v {params} %s x", "its command name $(echo printf) is quoted or comes from an expansion"},
      {"\"eval\" {params}", "its command name \"eval\" is quoted or comes from an expansion"},
      {"command -v {params}", "its command name {params} is quoted or comes from an expansion"},
      {"exec -a x read {params}", "{params} could reach read, which takes variable names"},
      {"time -f %e eval {params}", "it uses eval, which runs text as code"},
      {"jobs -x read {params}", "{params} could reach read, which takes variable names"},
      {"jobs {params} echo x", "{params} could reach jobs as its -x option, which runs a command"},
      {"x\\\n=1 eval {params}", "it uses eval, which runs text as code"},
      {"echo { case a in\neval \"echo {params}\"\necho esac", "it uses eval, which runs text as code"},
      {">/dev/null case a in\ntrap \"echo {params}\" EXIT\necho esac", "it uses trap, which runs text as code"},
      {"echo {params}; . ./lib.sh", "it uses ., which runs text as code"},
      {"echo {params}; shopt -s extglob", "it uses shopt, which changes what bash reads and runs"},
      {"echo {params}; set -o posix", "it uses set -o or set +o, which can change how the shell reads the text"},
      {"echo {params}; set -euo pipefail", "it uses set -o or set +o, which can change how the shell reads the text"},
      {"set {params}", "{params} could reach set as an option"},
      {"echo {params} | mapfile lines", "it uses mapfile, which can run text as code"},
      // Name-taking builtins, also where the value arrives through a variable.
      {"I\\\nFS= read -r y {params}", "{params} could reach read, which takes variable names"},
      {"sleep 0 & wait -n -p {params}", "{params} could reach wait, which takes variable names"},
      {"o=-v; [ $o {params} ]", "{params} could be an operator of [: put it after an operator such as -n or ="},
      {"declare { {params}", "{params} could reach declare as a variable's name: give it name=value with a plain name"},
      {"declare -n r; r={params}; \"$r\"", "it uses declare with an option"},
      {"x={params}; export \"$x\"", "{params} could reach export as a variable's name: give it name=value with a plain name"},
      {"read 'a[$n]'", "it uses an array"},
      {"export 'a[1]=x' {params}", "it uses an array"},
      {"printf {params} x", "{params} could be printf's format or its -v option: put a plain format first"},
      {"printf -v{params} %s x", "{params} could be printf's format or its -v option: put a plain format first"},
      {"printf -v 'a[1]' %s {params}", "it uses an array"},
      {"[ -v x ] && echo {params}", ""},
      {"n={params}; [ -R \"$n\" ]", "{params} could reach [ -v, which takes variable names"},
      // Variables the shell evaluates, or that choose what runs.
      {"OPTIND={params}", "it assigns an expansion to OPTIND, which the shell reads as code or as where programs are"},
      {"PS4={params}; set -x; :", "it assigns an expansion to PS4, which the shell reads as code or as where programs are"},
      {"PATH={params} ls", "it assigns an expansion to PATH, which the shell reads as code or as where programs are"},
      {"export LD_PRELOAD={params}",
       "it assigns an expansion to LD_PRELOAD, which the shell reads as code or as where programs are"},
      {"read -r RANDOM; echo {params}", "it has read set RANDOM"},
      {"printf -v LC_ALL %s {params}", "it has printf -v set LC_ALL"},
      {"for PS4 in {params}; do set -x; done", "it has a for loop set PS4"},
  };
  // Compares the whole message, so a text refused for a different reason than the expected one
  // fails too.
  for (const Case& c : cases) EXPECT_EQ(judged(c.text), c.reason) << c.text;
}

// The guard looks at characters, not grammar, so quotes and comments do not hide anything from it:
// eval inside single quotes is refused although the shell would only print it. Words match whole:
// "evaluate" passes, and the ; in "a;trap" is enough to set trap apart. "source:" passes, while
// source as the last word does not. Arithmetic such as $((1+2)) passes, but the third parenthesis
// in $(((1+2)*3)) makes it count as holding ((.
TEST(ShJudgeTest, TheSecondGuardNeedsNoParser) {
  struct Case {
    std::string text;
    std::string reason;  // empty: passes
  } cases[] = {
      {"echo 'please eval this'", "it holds the word eval"},
      {"echo x # source: the wiki", ""},
      {"echo x # see source", "it holds the word source"},
      {"echo a;trap", "it holds the word trap"},
      {"echo $(complete)", "it holds the word complete"},
      {"echo evaluate functions", ""},
      {"echo '<<'", "it holds <<"},
      {"echo \"[[x]]\"", "it holds [["},
      {"echo '$\"'", "it holds $\""},
      {"echo $((1+2))", ""},
      {"echo $(((1+2)*3))", "it holds (("},
      {"echo '@(a)'", "it holds @("},
      {"echo 'x!(y)'", "it holds !("},
      {"echo '`'", "it holds `"},
  };
  // An empty reason means the guard must pass the text. The error streamed in that branch is read
  // only when the expectation fails, which is when there is an error to read.
  for (const Case& c : cases) {
    Result<void> g = guard(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(g) << c.text << ": " << g.error().message;
    } else {
      EXPECT_FALSE(g) << c.text;
      // EXPECT_FALSE does not leave the test, so this keeps error() from being read on a result
      // that holds none.
      if (!g) {
        // Only the start is compared, because the guard's message may go on after the part given
        // in the row.
        EXPECT_TRUE(g.error().message.starts_with(c.reason)) << c.text << ": " << g.error().message;
      }
    }
  }
}

}  // namespace
}  // namespace quobex::runner::sh
