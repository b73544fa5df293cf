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
Rune DecodeRune(std::string_view s, std::size_t at);
void AppendRune(std::string& out, char32_t code);
bool IsValidUTF8(std::string_view s);

// Unicode White_Space (the set Go's unicode.IsSpace uses).
bool IsSpace(char32_t c);
// Both ends trimmed of Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string Trimmed(std::string_view s);

// Unicode simple case mapping of one code point, and of a whole text.
char32_t ToLowerRune(char32_t c);
char32_t ToUpperRune(char32_t c);
std::string ToLower(std::string_view s);
// Equality under Unicode case folding ("K" equals "k" and the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);
// Equality ignoring ASCII letter case only (header names, JSON keys of ASCII text).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Byte equality whose time depends on the lengths only, not on where the texts differ (secrets).
bool EqualConstantTime(std::string_view a, std::string_view b);

// The text without its invalid UTF-8 bytes.
std::string DropInvalidUTF8(std::string_view s);
// The longest prefix of at most max_bytes that does not split a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

// Percent-decoding of one URL path segment ("%2F" becomes "/", "+" stays "+"); a malformed escape
// fails with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view segment);
// A double-quoted, escaped form of s, as Go's %q writes it ("a\"b\n" → "\"a\\\"b\\n\"").
std::string Quote(std::string_view s);

// Pieces of s between each sep (an empty s gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace quobex::text
