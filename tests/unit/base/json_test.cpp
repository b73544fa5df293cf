/*
 * Checks the JSON writer and reader through two small structs, each with a jsonFields overload
 * that pairs keys with members. The write tests compare whole strings from encode, encodeIndent
 * and appendQuoted, so field order, spacing and escapes all count. The read tests go through
 * decode, which yields a new value or an error, or decodeInto, which updates an object that
 * already holds values. The tests share no state beyond those struct definitions, so they can run
 * in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quobex::json {
namespace {

struct Inner {
  std::string label;
};
// The type_identity argument carries only the type, so the field table can be found by overload
// without an Inner object at hand.
constexpr auto jsonFields(std::type_identity<Inner>) { return std::tuple{field("label", &Inner::label)}; }

struct Sample {
  std::string id;
  std::optional<std::string> note;
  int64_t count = 0;
  bool flag = false;
  std::vector<int> list;
  std::optional<std::vector<int>> maybeList;
  std::vector<std::string> nullList;
  std::map<std::string, std::string> meta;
  Inner inner;
  std::string secret;
};
// The order of this tuple is the order of keys in the output. NotEmpty leaves the key out,
// NullIfEmpty keeps the key but writes null, and Never keeps the value out of the output
// altogether.
constexpr auto jsonFields(std::type_identity<Sample>) {
  return std::tuple{
      field("id", &Sample::id),
      field("note", &Sample::note, Emit::NotEmpty),
      field("count", &Sample::count, Emit::NotEmpty),
      field("flag", &Sample::flag),
      field("list", &Sample::list),
      field("maybeList", &Sample::maybeList),
      field("nullList", &Sample::nullList, Emit::NullIfEmpty),
      field("meta", &Sample::meta),
      field("inner", &Sample::inner),
      field("secret", &Sample::secret, Emit::Never),
  };
}

TEST(JsonWrite, FieldOrderAndOmitRules) {
  Sample s;
  s.id = "x";
  s.secret = "never written";
  // A vector without a rule prints [] when empty, an optional without a value prints null, and
  // count is left out because it is 0. The secret is set, yet neither its key nor its value
  // appears.
  EXPECT_EQ(
      encode(s),
      R"({"id":"x","flag":false,"list":[],"maybeList":null,"nullList":null,"meta":{},"inner":{"label":""}})");

  s.note = "";  // present but empty is still written
  s.count = 3;
  s.maybeList = std::vector<int>{};
  s.nullList = {"a"};
  // Byte order puts capitals first, so Alpha (0x41) comes before beta (0x62) and zeta (0x7A),
  // whatever order they were given in.
  s.meta = {{"zeta", "1"}, {"Alpha", "2"}, {"beta", "3"}};
  EXPECT_EQ(encode(s),
            R"({"id":"x","note":"","count":3,"flag":false,"list":[],"maybeList":[],"nullList":["a"],)"
            R"("meta":{"Alpha":"2","beta":"3","zeta":"1"},"inner":{"label":""}})");
}

TEST(JsonWrite, IndentedFormHasTwoSpacesAndNoTrailingLineFeed) {
  Sample s;
  s.id = "x";
  s.list = {1, 2};
  s.meta = {{"k", "v"}};
  EXPECT_EQ(encodeIndent(s),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"flag\": false,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"maybeList\": null,\n"
            "  \"nullList\": null,\n"
            "  \"meta\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"inner\": {\n"
            "    \"label\": \"\"\n"
            "  }\n"
            "}");
  // An empty array stays on one line even in the indented form.
  EXPECT_EQ(encodeIndent(std::vector<int>{}), "[]");
}

TEST(JsonWrite, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\r\b\f\x01\x1f", R"("tab\tnl\ncr\r\b\f\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3(end\xE2\x82", R"("bad\ufffd\ufffd(end\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

// Plain runs are copied whole: escapes at either end of a run, side by side, and between
// multi-byte characters must neither drop nor repeat a byte.
TEST(JsonWrite, EscapesAtRunBoundaries) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Long enough that a copy done in pieces would have to join them correctly on both sides of the
  // escape.
  const std::string longRun(5000, 'x');
  const Case cases[] = {
      {"", R"("")"},
      {"<", R"("\u003c")"},
      {"<abc>", R"("\u003cabc\u003e")"},
      {"a<>&b", R"("a\u003c\u003e\u0026b")"},
      {"\"\"", R"("\"\"")"},
      {"\xC3\xA9<\xC3\xA9", "\"\xC3\xA9\\u003c\xC3\xA9\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours of U+2028/9 stay
      {"ok\xFF", R"("ok\ufffd")"},
      {"\xFFok", R"("\ufffdok")"},
      {"\x7F", "\"\x7F\""},
      {longRun + "\n" + longRun, "\"" + longRun + "\\n" + longRun + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in.substr(0, 40);

  // appendQuoted adds to the string it is given and must not clear what is there.
  std::string appended = "prefix";
  appendQuoted(appended, "a&b");
  EXPECT_EQ(appended, R"(prefix"a\u0026b")");
}

TEST(JsonWrite, DynamicObjectsSortKeysByByte) {
  // The sorting has to apply at every depth: A before a at the top, and B before z inside the
  // nested object. Array elements keep their order.
  auto v = parse(R"({"b":1,"a":{"z":[true,null],"B":"x"},"A":2.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(encode(*v), R"({"A":2.5,"a":{"B":"x","z":[true,null]},"b":1})");
}

TEST(JsonRead, KeysMatchWithoutCaseAndExactMatchWins) {
  // Only the exact key may set id here, while COUNT still finds count for want of an exact match.
  // The unknown key is skipped along with its nested value.
  auto s = decode<Sample>(R"({"ID":"upper","Id":"mixed","id":"exact","COUNT":4,"unknown":{"deep":[1]}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, "exact");
  EXPECT_EQ(s->count, 4);

  // The same rule with the exact key first: a later key that differs in case must not overwrite
  // it.
  auto t = decode<Sample>(R"({"id":"exact","ID":"later"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "exact");

  auto u = decode<Sample>(R"({"FLAG":true,"iNNer":{"LABEL":"l"}})");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->flag);
  EXPECT_EQ(u->inner.label, "l");
}

TEST(JsonRead, MissingKeysAndNullKeepValuesButNullClearsOptionalsAndLists) {
  Sample s;
  s.id = "keep";
  s.count = 7;
  s.note = "n";
  s.list = {1};
  s.maybeList = std::vector<int>{2};
  // Here count is missing and id is null, and both keep their values. An empty array differs from
  // null: maybeList loses its 2 but stays present.
  ASSERT_TRUE(decodeInto(R"({"id":null,"note":null,"list":null,"maybeList":[]})", s));
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.count, 7);
  EXPECT_FALSE(s.note.has_value());
  EXPECT_TRUE(s.list.empty());
  ASSERT_TRUE(s.maybeList.has_value());
  EXPECT_TRUE(s.maybeList->empty());
}

TEST(JsonRead, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* doc;
    // A null message means that only the failure is checked, not its wording.
    const char* message;
  };
  // 1e2 is refused although it equals 100, and 18446744073709551615 is above the int64_t maximum
  // of 9223372036854775807. An error in a nested object names the whole path, as in inner.label.
  const Case cases[] = {
      {R"({"id":5})", R"(json: cannot unmarshal number 5 into field "id" of type string)"},
      {R"({"count":"5"})", R"(json: cannot unmarshal string into field "count" of type int)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type int)"},
      {R"({"count":1e2})", nullptr},
      {R"({"count":18446744073709551615})", nullptr},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"list":{}})", R"(json: cannot unmarshal object into field "list" of type array)"},
      {R"({"list":[1,"2"]})", nullptr},
      {R"({"inner":{"label":[]}})",
       R"(json: cannot unmarshal array into field "inner.label" of type string)"},
      {R"([])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    auto s = decode<Sample>(c.doc);
    ASSERT_FALSE(s) << c.doc;
    if (c.message) {
      EXPECT_EQ(s.error().message, c.message) << c.doc;
    }
  }
}

TEST(JsonRead, SyntaxErrorsAndInvalidUTF8) {
  EXPECT_EQ(decode<Sample>("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(decode<Sample>(R"({"id":"x")").error().message, "unexpected end of JSON input");
  EXPECT_FALSE(decode<Sample>(R"({"id":"x"} trailing)"));
  EXPECT_FALSE(decode<Sample>(R"({'id':1})"));

  // Reading replaces the invalid byte with U+FFFD (EF BF BD) instead of failing. The literal is
  // split because a b right after \xFF would be taken as another hex digit.
  auto s = decode<Sample>(
      "{\"id\":\"a\xFF"
      "b\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace quobex::json
