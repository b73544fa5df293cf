// Text helpers shared by every module: UTF-8 decoding, Unicode-aware trimming and case-insensitive
// comparison, cutting on a character boundary, URL path-segment decoding and Go-style quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quobex::text {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as U+FFFD of length 1.
struct Rune {
  char32_t code = 0;
  std::size_t size = 0;
  bool valid = false;
};
Rune decodeRune(std::string_view s, std::size_t at);
void appendRune(std::string& out, char32_t code);
bool isValidUTF8(std::string_view s);

// Unicode White_Space (the set Go's unicode.IsSpace uses).
bool isSpace(char32_t c);
// Both ends trimmed of Unicode white space.
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);

// Unicode simple case mapping of one code point, and of a whole text.
char32_t toLowerRune(char32_t c);
char32_t toUpperRune(char32_t c);
std::string toLower(std::string_view s);
// Equality under Unicode case folding ("K" equals "k" and the Kelvin sign).
bool equalFold(std::string_view a, std::string_view b);
// Equality ignoring ASCII letter case only (header names, JSON keys of ASCII text).
bool equalFoldASCII(std::string_view a, std::string_view b);
// Byte equality whose time depends on the lengths only, not on where the texts differ (secrets).
bool equalConstantTime(std::string_view a, std::string_view b);

// The text without its invalid UTF-8 bytes.
std::string dropInvalidUTF8(std::string_view s);
// The longest prefix of at most max_bytes that does not split a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t max_bytes);

// Percent-decoding of one URL path segment ("%2F" becomes "/", "+" stays "+"); a malformed escape
// fails with `invalid URL escape "%zz"`.
Result<std::string> pathUnescape(std::string_view segment);
// A double-quoted, escaped form of s, as Go's %q writes it ("a\"b\n" → "\"a\\\"b\\n\"").
std::string quote(std::string_view s);

// Pieces of s between each sep (an empty s gives one empty piece).
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace quobex::text
