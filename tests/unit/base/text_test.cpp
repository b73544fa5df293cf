/*
 * Checks the text helpers for white-space trimming, case folding, UTF-8 repair and cutting, URL
 * unescaping, quoting and splitting. Most tests walk a table of inputs and wanted results, and
 * many failure messages pass the input through quote, which has a table of its own, so that
 * control and invalid bytes stay readable. Malformed UTF-8 runs through the tables as a recurring
 * edge case: trimming, folding and quoting keep such bytes in some form, while dropInvalidUTF8
 * removes them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quobex::text {
namespace {

TEST(TextTrim, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Trimming has to decode from both ends. In "\xe3\x80\x80\x80" the first three bytes are U+3000
  // and go, while the fourth is a stray continuation byte and stays.
  const Case cases[] = {
      {"", ""},
      {"  a  ", "a"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\u00a0\u3000a b\u2003\u202f", "a b"},
      {"\u2028 \u0085\u1680\u205f\u2029", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {" \xff ", "\xff"},          // invalid bytes are kept
      {" \xa0", "\xa0"},           // a lone continuation byte is not U+00A0
      {"a\xe3\x80", "a\xe3\x80"},  // a truncated U+3000
      {"\xe3\x80\x80\x80", "\x80"},
      {" \xc3\xa9 ", "\xc3\xa9"},
      {"x\u3000", "x"},
      {"\u00a0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
    EXPECT_EQ(trimmed(c.in), c.want);
  }
  // U+2000 and U+200A are the two ends of a run of space characters. U+200B lies just past it, and
  // U+180E is no longer white space in Unicode.
  EXPECT_TRUE(isSpace(0x2000));
  EXPECT_TRUE(isSpace(0x200A));
  EXPECT_FALSE(isSpace(0x200B));
  EXPECT_FALSE(isSpace(0x180E));
}

TEST(TextFold, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Pairs match by simple folding, one code point against one, so sharp s equals its capital but
  // not "SS". Invalid bytes match only themselves: \xff equals neither \xfe nor U+FFFD.
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"terminal-execution-v1", "TERMINAL-Execution-V1", true},
      {"K", "\u212a", true},  // Kelvin sign, three bytes against one
      {"k", "\u212a", true},
      {"kelvin", "\u212aELVIN", true},
      {"\u03c3", "\u03a3", true},  // sigma
      {"\u03c2", "\u03a3", true},  // final sigma
      {"\u03c2", "\u03c3", true},
      {"\u03b8", "\u03d1", true},  // theta and its symbol form
      {"\u00df", "\u1e9e", true},  // sharp s and its capital
      {"\u017f", "S", true},       // long s
      {"\U00010428", "\U00010400", true},
      {"stra\u00dfe", "STRASSE", false},  // simple folding only
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"a", "", false},
      {"a", "b", false},
      {"@", "`", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\ufffd", false},
      {"\ufffd", "\ufffd", true},
      {"x\xe2\x82", "X\xe2\x82", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " vs " << quote(c.b);
    // The swapped call matters because equal texts can differ in byte length, as "k" and the
    // three-byte Kelvin sign do.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " vs " << quote(c.a);
  }
}

TEST(TextFold, Mapping) {
  EXPECT_EQ(toLowerRune('A'), U'a');
  EXPECT_EQ(toLowerRune(U'\u03a3'), U'\u03c3');
  EXPECT_EQ(toLowerRune(U'\u212a'), U'k');
  EXPECT_EQ(toLowerRune(U'\U00010400'), U'\U00010428');
  EXPECT_EQ(toUpperRune(U'\u03c2'), U'\u03a3');
  EXPECT_EQ(toUpperRune('z'), U'Z');
  EXPECT_EQ(toUpperRune('1'), U'1');
  // The result can be shorter than the input: the three-byte Kelvin sign becomes a one-byte k. The
  // invalid \xff passes through unchanged.
  EXPECT_EQ(toLower("\u00c0B\u212a\u03a3\xffZ"), "\u00e0bk\u03c3\xffz");
}

TEST(TextUTF8, DropInvalidAndCut) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // b is one.
  EXPECT_EQ(dropInvalidUTF8("a\xff"
                            "b\xe2\x82"),
            "ab");
  EXPECT_EQ(dropInvalidUTF8("\xed\xa0\x80x\U0001F600"), "x\U0001F600");  // a surrogate goes
  EXPECT_EQ(dropInvalidUTF8("\xc0\xaf"), "");                            // an overlong form goes

  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\u00e9llo", 2, "h"},
      {"h\u00e9llo", 3, "h\u00e9"},
      {"\u20ac", 1, ""},
      {"\u20ac", 2, ""},
      {"\u20acx", 3, "\u20ac"},
      {"\U0001F600x", 3, ""},
      {"\U0001F600x", 4, "\U0001F600"},
      {"a\U0001F600", 4, "a"},
      {"a\x80\x80\x80\x80"
       "b",
       3, "a\x80\x80"},              // stray continuation bytes are not a sequence
      {"\xe2\x82x", 2, "\xe2\x82"},  // nor is a truncated one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutUTF8(c.in, c.max), c.want) << quote(c.in) << " at " << c.max;
  }
}

TEST(TextURL, PathUnescape) {
  struct Case {
    std::string_view in, want;
  };
  const Case good[] = {
      {"", ""},       {"abc", "abc"},          {"a%2Fb", "a/b"}, {"a%2fb", "a/b"},
      {"a+b", "a+b"}, {"%E2%82%ac", "\u20ac"}, {"%25", "%"},     {"%00", std::string_view("\0", 1)},
  };
  for (const Case& c : good) {
    auto r = pathUnescape(c.in);
    // ASSERT ends the test here because the next line dereferences r. The streamed message is
    // evaluated only on failure, when r does hold an error.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // The message quotes the bad escape alone, at most three bytes from its percent sign: "a%4g%41"
  // reports "%4g", and "100%" just "%".
  const Case bad[] = {
      {"%zz", "invalid URL escape \"%zz\""}, {"100%", "invalid URL escape \"%\""},
      {"a%4", "invalid URL escape \"%4\""},  {"a%4g%41", "invalid URL escape \"%4g\""},
      {"%41%", "invalid URL escape \"%\""},
  };
  for (const Case& c : bad) {
    auto r = pathUnescape(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(TextQuote, LikeGoQuote) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff"
       "a\xe2\x82",
       R"("\xffa\xe2\x82")"},
      {"h\u00e9llo \u20ac \u4e16 \U0001F600 \ufffd", "\"h\u00e9llo \u20ac \u4e16 \U0001F600 \ufffd\""},
      {"\u0085\u009f", R"("\u0085\u009f")"},
      {"\u00a0\u2028\u2029\u3000", R"("\u00a0\u2028\u2029\u3000")"},
      {"\u00ad\u200b\ufeff", R"("\u00ad\u200b\ufeff")"},
      {"\ue000\u0378\uffff", R"("\ue000\u0378\uffff")"},
      {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextSplit, LikeGoSplit) {
  using V = std::vector<std::string_view>;
  // The number of pieces is one more than the number of separators, so empty input still gives one
  // empty piece. Blanks around a piece are kept.
  EXPECT_EQ(split("", ','), V{""});
  EXPECT_EQ(split("abc", ','), V{"abc"});
  EXPECT_EQ(split(",", ','), (V{"", ""}));
  EXPECT_EQ(split("a,b,,c,", ','), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(split(" terminal-execution-v1 , x", ','), (V{" terminal-execution-v1 ", " x"}));
}

}  // namespace
}  // namespace quobex::text
