/*
 * Turns values into JSON text and JSON text into Boost value trees. Writer appends to a single
 * output string; values, keys and opening brackets pass through beforeValue, which places commas
 * and line breaks from hasItems_, a stack with one flag per open array or object. Nothing here
 * checks the nesting, so callers must match each begin with its end and write a key before each
 * object member's value. On the reading side, parse builds the tree, findMember and cleanString
 * help take it apart, and ReadContext words type errors with the field's path. writeDynamic sends
 * a tree back through Writer.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace quobex::json {

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The plain ASCII comparison is used only when both keys are ASCII; one byte above 0x7F in either
// sends both through text::equalFold.
bool keyEqualFold(std::string_view a, std::string_view b) {
  return isASCII(a) && isASCII(b) ? text::equalFoldASCII(a, b) : text::equalFold(a, b);
}

}  // namespace

// ---- Writer ----------------------------------------------------------------------------------

namespace {

// ASCII bytes that are written escaped: controls, the quote, the backslash, < > &.
constexpr std::array<bool, 128> kEscapedASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  // Escaping < > & keeps a string such as </script> from ending a script block when the JSON is
  // embedded in HTML.
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

void appendEscapedASCII(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

// Runs of bytes written as they are (plain ASCII, valid UTF-8 other than U+2028/U+2029) are
// appended at once; only the bytes in between are looked at one by one.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // For a<b the run "a" is appended when i reaches '<', the escape follows, run moves to 2, and
  // the append after the loop adds "b".
  std::size_t run = 0;  // start of the pending run
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kEscapedASCII[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      appendEscapedASCII(out, c);
      run = ++i;
      continue;
    }
    text::Rune r = text::decodeRune(s, i);
    // U+2028 and U+2029 are legal in JSON strings but were line ends inside older JavaScript
    // string literals, so they are escaped.
    if (r.valid && r.code != 0x2028 && r.code != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    }
    // Also steps over invalid bytes, so the loop relies on decodeRune giving a size of at least 1
    // for them.
    i += r.size;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  // Two spaces for each container still open.
  out_.append(2 * hasItems_.size(), ' ');
}

void Writer::beforeValue() {
  // The key has already placed the comma and the line break, so its value follows directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  // In [1,2] the flag is false at 1, so no comma is written and the flag turns true; at 2 it
  // produces the comma.
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indent_) newline();
}

void Writer::value(std::string_view text) {
  beforeValue();
  out_.append(text);
}

void Writer::integer(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, res.ptr - buf));
}

void Writer::unsignedInteger(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  value(std::string_view(buf, res.ptr - buf));
}

void Writer::number(double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    value("null");
    return;
  }
  char buf[32];
  // Shortest round-trip form; plain notation in the range where it stays short.
  double a = std::fabs(v);
  // Zero is tested apart because it lies below 1e-6 yet belongs in plain notation. 0.5 gives 0.5,
  // while 1e21 gives 1e+21.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  value(std::string_view(buf, res.ptr - buf));
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  // Pushed only after beforeValue, which has to mark the new object as an item of its parent.
  hasItems_.push_back(false);
}

void Writer::key(std::string_view key) {
  // Within an object the separator belongs before the key; afterKey_ then keeps the value from
  // adding a second one.
  beforeValue();
  appendQuoted(out_, key);
  out_.append(indent_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::endObject() {
  bool any = hasItems_.back();
  // Popped before the line break so that the closing bracket lines up with the parent's level. An
  // empty object stays {} even when indenting.
  hasItems_.pop_back();
  if (indent_ && any) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
}

void Writer::endArray() {
  bool any = hasItems_.back();
  hasItems_.pop_back();
  if (indent_ && any) newline();
  out_.push_back(']');
}

void writeDynamic(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.unsignedInteger(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.number(v.get_double());
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeDynamic(w, e);
      w.endArray();
      break;
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Sorting by key makes the text independent of the order in which members were inserted; the
      // pointers spare copying whole subtrees.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.beginObject();
      for (const auto* kv : members) {
        w.key(kv->key());
        writeDynamic(w, kv->value());
      }
      w.endObject();
      break;
    }
  }
}

// ---- Reader ----------------------------------------------------------------------------------

std::string ReadContext::Path() const {
  // Joins the keys with dots, "a" and "b" giving a.b. The result is empty at the top level, which
  // typeError words as "value".
  std::string p;
  for (const auto& k : path_) {
    if (!p.empty()) p.push_back('.');
    p += k;
  }
  return p;
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// A string found at a.b where int is wanted gives: json: cannot unmarshal string into field "a.b"
// of type int. For a number the message also shows the number itself.
Error ReadContext::typeError(const boost::json::value& got, std::string_view want) const {
  std::string what(kindName(got));
  if (got.is_number()) what = "number " + encode(got);
  std::string msg = "json: cannot unmarshal " + what + " into ";
  std::string path = Path();
  msg += path.empty() ? std::string("value") : "field \"" + path + "\"";
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

std::string cleanString(std::string_view raw) {
  if (text::isValidUTF8(raw)) return std::string(raw);
  std::string out;
  // The replacement character takes three bytes, possibly in place of one, so the result can
  // outgrow the input; the spare 8 bytes cover a few of these.
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size();) {
    text::Rune r = text::decodeRune(raw, i);
    if (r.valid) {
      out.append(raw.substr(i, r.size));
    } else {
      text::appendRune(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

// An exact match wins. Otherwise the last key equal but for case is taken, as the loop does not
// stop early: "name" in {"Name":1,"NAME":2} finds 2. Gives null when nothing matches; the pointer
// refers into obj and lasts no longer than it.
const boost::json::value* findMember(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (keyEqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

Result<> jsonRead(const boost::json::value& j, RawJSON& out, ReadContext&) {
  // The text is produced anew from the parsed value, so the input's own spacing is not kept.
  out.text = encode(j);
  return {};
}

Result<boost::json::value> parse(std::string_view text) {
  boost::json::parse_options opts;
  // Malformed UTF-8 inside strings does not fail the whole document; cleanString is what replaces
  // such bytes.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    // Blank input gets the same message as input cut off midway, whichever code the parser reports
    // for it.
    if (ec == boost::json::error::incomplete || text::trimSpace(text).empty()) {
      return fail("unexpected end of JSON input");
    }
    return fail("invalid JSON: " + ec.message());
  }
  return v;
}

}  // namespace quobex::json
