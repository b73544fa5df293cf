/*
 * Checks how shell text becomes a tree of lists, pipelines and commands, and which texts are
 * refused instead. Each text is tokenized, parsed and written back by describe in one compact
 * notation, with simple commands in square brackets, so a row compares a whole tree as one string.
 * Refusals travel through the same string with a prefix.
 */
#include "runner/sh_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace quobex::runner::sh {
namespace {

Result<List> parsed(const std::string& text) {
  Result<Tokens> t = tokenize(text);
  // Passes the tokenizer's error on unchanged, so a row does not tell which of the two stages
  // refused the text.
  if (!t) return fail(t.error());
  return parse(t->tokens);
}

std::string built(const std::string& text) {
  Result<List> l = parsed(text);
  return l ? describe(*l) : "refused: " + l.error().message;
}

// Misplacing a reserved word can hide a command. In the third text { is an argument of echo, so
// the case after it opens nothing and each newline ends a command; read as a case statement, "eval
// x" would no longer stand as a command of its own.
TEST(ShSyntaxTest, ReservedWordsOnlyWhereTheGrammarMakesThem) {
  struct Case {
    std::string text;
    std::string built;
  } cases[] = {
      // After an assignment or a redirection, and as an argument, a reserved word is a word.
      {"X=1 case a in", "[X=1 case a in]"},
      {">/dev/null case a in", "[case a in >/dev/null]"},
      {"echo { case a in\neval x\necho esac", "[echo { case a in]; [eval x]; [echo esac]"},
      {"declare { x", "[declare { x]"},
      {"echo if then fi", "[echo if then fi]"},
      {"\\if a", "[\\if a]"},
      // } and esac close only where a command could start.
      {"{ echo }; }", "{ [echo }] }"},
      {"case x in (a|b) echo esac;; c) :; esac", "case x in a b c : [echo esac] ;; [:] ;; esac"},
      {"case x in\nesac", "case x in : esac"},
      {"for esac in a; do :; done", "for esac in a do [:] done"},
      {"i\\\nf a; then b; fi", "if [a] then [b] fi"},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.text), c.built) << c.text;
}

// The notation moves redirections behind the words but keeps their order, so y comes before 2>&1
// >f. It also drops detail: & and ; both come out as "; ", and a for loop without a list shows
// "in" with nothing after it.
TEST(ShSyntaxTest, BuildsListsPipelinesAndCompounds) {
  struct Case {
    std::string text;
    std::string built;
  } cases[] = {
      {"a=1 b=2 cmd x 2>&1 >f y", "[a=1 b=2 cmd x y 2>&1 >f]"},
      {"! time -p a | b && c ||\nd & e", "! time [a] | [b] && [c] || [d]; [e]"},
      {"if a; then b; elif c\nthen d; else e; fi > f", "if [a] then [b] elif [c] then [d] else [e] fi >f"},
      {"for f in a \"$b\"; do echo $f; done", "for f in a \"$b\" do [echo $f] done"},
      {"for f\ndo :; done", "for f in do [:] done"},
      {"for f; do :; done", "for f in do [:] done"},
      {"while a; do b; done; until c; do d; done", "while [a] do [b] done; until [c] do [d] done"},
      {"( a; b ) 2>/dev/null | { c; }", "( [a]; [b] ) 2>/dev/null | { [c] }"},
      {"cd /tmp &&\n\necho a # note", "[cd /tmp] && [echo a]"},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.text), c.built) << c.text;

  // Substitutions are checked on the tree itself: the one inside the double quotes must have been
  // parsed into a list of its own.
  Result<List> nested = parsed("echo \"$(a; b | c)\" x");
  ASSERT_TRUE(nested) << nested.error().message;
  const Command& echo = nested->items.at(0).pipelines.at(0).commands.at(0);
  // Stops the test here if the count is wrong, since the next line indexes without a check.
  ASSERT_EQ(echo.substitutions.size(), 1u);
  EXPECT_EQ(describe(echo.substitutions[0]), "[a]; [b] | [c]");
}

// Position decides here too: in "echo a; }" the } stands where a command could start and closes
// nothing, so it is refused, while "echo }" takes it as an argument. The last row shows that a
// refusal inside a quoted substitution refuses the whole text.
TEST(ShSyntaxTest, RefusesWhatTheShellsCannotReadOrReadApart) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"echo a; }", "the shell cannot read it (an unexpected })"},
      {"echo a (x)", "the shell cannot read it (an unexpected ()"},
      {"&& a", "the shell cannot read it (an unexpected &&)"},
      {"if a; then b", "its text ends inside an if"},
      {"while a; do b", "its text ends inside a while loop"},
      {"for x in a", "its text ends inside a for loop"},
      {"case x in a) :;", "its text ends inside a case statement"},
      {"{ a;", "its text ends inside a { } group"},
      {"( a", "its text ends inside a ( ) subshell"},
      {"a |", "its text ends before a command is complete"},
      {"f() { :; }", "it defines a function"},
      {"f () ( : )", "it defines a function"},
      {"function f { :; }", "it defines a function"},
      {"[[ a ]]", "it uses [[ ]]"},
      {"select x in a; do :; done", "it uses select, which dash does not read"},
      {"coproc a", "it uses coproc, which dash does not read"},
      {"a[1]=x b", "it uses an array"},
      {"echo \"$(f() { :; })\"", "it defines a function"},
  };
  for (const Case& c : cases) EXPECT_EQ(built(c.text), "refused: " + c.reason) << c.text;
}

}  // namespace
}  // namespace quobex::runner::sh
