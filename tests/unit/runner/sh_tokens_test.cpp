/*
 * Feeds short sh texts to tokenize and compares what comes back: the quoting recorded for a
 * {params} placeholder, the tokens left after line continuations are joined, the flags on words,
 * and the exact reason given for a refused text. A Result is checked before its tokens or its
 * error are read, since it holds one or the other. The last test also passes tokenize the offset
 * of a placeholder added at the end, which asks for more than a text that merely reads well.
 */
#include "runner/sh_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobex::runner::sh {
namespace {

// Joins the quoting of the placeholders in text order, so one in double quotes followed by one in
// single quotes gives "double single", and a text without placeholders gives "". The enumerator's
// number is the index into names, so the two orders must stay the same and a new enumerator needs
// a name here.
std::string contexts(const Tokens& t) {
  std::string out;
  for (const Placeholder& p : t.placeholders) {
    static const char* names[] = {"unquoted", "double", "single", "comment", "arithmetic"};
    out += (out.empty() ? "" : " ") + std::string(names[static_cast<int>(p.quoting)]);
  }
  return out;
}

TEST(ShTokensTest, EachPlaceholderGetsTheQuotingOfItsPlace) {
  // Quotes inside $( ) start afresh: in "$(echo '{params}')" the outer double quotes do not make
  // the inner single quotes literal, so the answer is single. A backslash-newline disappears
  // before # is judged, which leaves # after a blank and makes it start a comment.
  struct Case {
    std::string text;
    std::string contexts;
  } cases[] = {
      {"echo a{params}b", "unquoted"},
      {"echo \"<{params}>\" '{params}'", "double single"},
      {"echo \"it's {params}\" 'say \"{params}\"'", "double single"},
      {"echo \\'{params} \"\\\"{params}\"", "unquoted double"},  // an escaped quote opens nothing
      {"echo # it's {params}\necho {params}", "comment unquoted"},
      {"echo a#{params}", "unquoted"},  // # inside a word starts no comment
      {"echo a \\\n#{params}", "comment"},
      {"echo 'a\\\n{params}'", "single"},  // no continuation inside '...'
      {"echo \"$(echo '{params}' \"{params}\")\"", "single double"},
      {"echo $(( {params} + 1 )) \"$(({params}))\"", "arithmetic arithmetic"},
      {"case {params} in ({params}) :;; esac", "unquoted unquoted"},
  };
  for (const Case& c : cases) {
    Result<Tokens> t = tokenize(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(contexts(*t), c.contexts) << c.text;
  }
}

TEST(ShTokensTest, LineContinuationsAreGoneBeforeWordsAreRead) {
  // Joined up, this reads x=1 if eval && IFS= r, which is six tokens and the End token, hence the
  // size of 7 that the indexes below rely on.
  Result<Tokens> t = tokenize("x\\\n=1 i\\\nf e\\\nval &\\\n& I\\\nFS= r");
  ASSERT_TRUE(t) << t.error().message;
  const TokenList& k = t->tokens;
  ASSERT_EQ(k.size(), 7u);
  EXPECT_EQ(k[0].word.assignedName, "x");
  EXPECT_TRUE(k[1].word.plainIs("if"));
  EXPECT_TRUE(k[2].word.plainIs("eval"));
  EXPECT_EQ(k[3].op, "&&");
  EXPECT_EQ(k[4].word.assignedName, "IFS");
  EXPECT_EQ(k[6].kind, TokenKind::End);
}

TEST(ShTokensTest, WordsKnowWhatTheParameterCanReach) {
  // The indexes below count operators too: 2>f gives tokens 9, 10 and 11, and 3 >g gives 12, 13
  // and 14. The digit touching > is an ioNumber, while the blank after 3 leaves it an ordinary
  // word.
  Result<Tokens> t = tokenize("a\"b\" $? x$HOME * [ ] ~/x a[1]=2 n+=1 2>f 3 >g \"$(echo {params})\" \\{params}");
  ASSERT_TRUE(t) << t.error().message;
  const TokenList& k = t->tokens;
  EXPECT_TRUE(k[0].word.known() && k[0].word.quoted);
  EXPECT_EQ(k[0].word.literal, "ab");
  EXPECT_TRUE(!k[1].word.known() && k[1].word.fixed());  // $? is a number the shell sets
  EXPECT_FALSE(k[2].word.fixed());
  EXPECT_FALSE(k[3].word.known());  // a glob
  EXPECT_TRUE(k[4].word.plainIs("[") && k[5].word.plainIs("]"));
  EXPECT_FALSE(k[6].word.known());  // a tilde
  EXPECT_TRUE(k[7].word.arrayLike && k[7].word.assignedName.empty());
  EXPECT_EQ(k[8].word.assignedName, "n");
  EXPECT_TRUE(k[9].ioNumber);
  EXPECT_FALSE(k[12].ioNumber);
  EXPECT_TRUE(k[15].word.placeholder);
  EXPECT_EQ(k[15].word.substitutions.size(), 1u);
  EXPECT_TRUE(k[16].word.placeholder);
  // One entry is expected, for the placeholder right after a backslash; the one inside "$( )" adds
  // none.
  EXPECT_EQ(t->plainBefore, std::vector<std::size_t>{k[16].word.at});
}

TEST(ShTokensTest, FormsTheShellsReadApartAreRefused) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"cat <<E\nx\nE", "it uses a here-document (<<)"},
      {"cat <\\\n<E\nx\nE", "it uses a here-document (<<)"},
      {"cat <<< x", "it uses a here-string (<<<)"},
      {"echo `x`", "it uses backquotes (`...`)"},
      {"echo \"`x`\"", "it uses backquotes (`...`)"},
      {"echo $'x'", "it uses $'...' quoting"},
      {"echo $\"x\"", "it uses $\"...\" quoting"},
      {"echo a &>f", "it uses &>, which dash reads as & and >: write >file 2>&1"},
      {"a |& b", "it uses |&, which dash does not read: write 2>&1 |"},
      {"case a in a) :;& esac", "it uses ;&, which dash does not read"},
      {"case a in a) :;;& esac", "it uses ;;&, which dash does not read"},
      {"{fd}>f echo", "it uses a {name}> redirection, which dash reads as a word"},
      {"((x))", "it uses (( ))"},
      {"cat <(x)", "it uses process substitution (<( ) or >( ))"},
      {"a=(1 2)", "it uses an array"},
      {"a+=(1)", "it uses an array"},
      {"echo $[1]", "it uses $[ ] arithmetic"},
      {"echo \"$(echo case)\"", "it uses a case statement inside $( )"},
      {"echo ${x/a/b}", "it uses a ${...} expansion with an operator"},
      {"echo ${x:-{params}}", "it uses {params} inside a ${...} expansion with an operator"},
      {"echo $(( x[1] ))", "it uses $(( )) with more than plain arithmetic"},
      {"echo $(( ${params} ))", "it uses $(( )) with more than plain arithmetic"},
      {"echo 'a", "its text ends inside a quote"},
      {"echo \"$(echo a", "its text ends inside a $( )"},
      {"echo ${x", "its text ends inside a ${...}"},
  };
  for (const Case& c : cases) {
    Result<Tokens> t = tokenize(c.text);
    // A text wrongly accepted is reported without ending the loop, and the check below keeps
    // error() from being read on a Result that holds tokens.
    EXPECT_FALSE(t) << c.text;
    if (!t) {
      EXPECT_EQ(t.error().message, c.reason) << c.text;
    }
  }
}

TEST(ShTokensTest, AnAppendedPlaceholderMustStartAWordOfItsOwn) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"echo 'open", "its text ends inside a quote"},
      {"echo \"open", "its text ends inside a quote"},
      {"echo # note", "its text ends inside a comment"},
      {"echo a\\", "its text ends after a backslash"},
  };
  for (const Case& c : cases) {
    std::string text = c.text + " {params}";
    // The offset is that of the placeholder's brace, one past the added blank. Without it a
    // placeholder in a comment is accepted, as the first test shows, so the offset is what makes
    // "echo # note {params}" a refusal. In "echo a" the text is 6 long, giving the 7 used below.
    Result<Tokens> t = tokenize(text, c.text.size() + 1);
    EXPECT_FALSE(t) << c.text;
    if (!t) {
      EXPECT_EQ(t.error().message, c.reason) << c.text;
    }
  }
  EXPECT_TRUE(tokenize("echo a {params}", 7));
}

}  // namespace
}  // namespace quobex::runner::sh
