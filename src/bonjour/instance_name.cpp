/*
 * Builds the instance name in one pass over the decoded characters, then trims what the
 * replacements left at the ends. The default name is checked for twice: for blank input, and for
 * input such as "..." that shrinks to nothing.
 */
#include <string>
#include <string_view>

#include "base/text.h"
#include "bonjour/advertiser.h"

namespace quobex::bonjour {
namespace {

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string safeServiceInstanceName(std::string_view name) {
  const std::string_view trimmed = text::trimSpace(name);
  if (trimmed.empty()) return std::string(kDefaultInstanceName);

  std::string out;
  out.reserve(trimmed.size());
  bool afterSeparator = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const text::Rune r = text::decodeRune(trimmed, i);
    i += r.size;
    // An invalid byte decodes as U+FFFD and is written as that character.
    const char32_t c = r.code;
    if (c == '.' || isControl(c)) {
      // The flag is also set after a blank or a written "-", so "a..b" gives "a-b" and "a .b"
      // gives "a b".
      if (!afterSeparator) out.push_back('-');
      afterSeparator = true;
      continue;
    }
    text::appendRune(out, c);
    afterSeparator = text::isSpace(c) || c == '-';
  }

  const std::string_view cleaned = trimDashes(text::trimSpace(out));
  if (cleaned.empty()) return std::string(kDefaultInstanceName);
  return std::string(cleaned);
}

}  // namespace quobex::bonjour
