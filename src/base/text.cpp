/*
 * Works on UTF-8 held in plain byte strings. Nearly everything that looks at characters walks the
 * text through decodeRune, which reports an invalid byte as a step of one, so such loops always
 * advance and each caller decides whether to keep, drop, escape or refuse that byte. Case mapping
 * and printability come from the C library through one shared locale object, with fallbacks for
 * when it cannot be created. Functions that return string_view, such as trimSpace, cutUTF8 and
 * split, point into their argument, which must outlive the result.
 */
#include "base/text.h"

#include <openssl/crypto.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace quobex::text {

Rune decodeRune(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune bad{0xFFFD, 1, false};
  // Size 0 at the end of the text: a caller that loops must test for the end itself, or it would
  // never advance.
  if (at >= s.size()) return {0xFFFD, 0, false};
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t code;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and bytes
  // above 0xF4 because they would lie past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // The last continuation byte sits at index at + need, so that index must lie inside the text.
  if (at + need >= s.size()) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    code = (code << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 has the right shape but yields 0, below 0x800. Surrogates
  // and values past U+10FFFF are refused here too.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return bad;
  return {code, need + 1, true};
}

void appendRune(std::string& out, char32_t c) {
  // What UTF-8 cannot encode is replaced by U+FFFD, so the output stays valid whatever code is
  // passed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

namespace {

// The C library's Unicode tables, independent of the process's own locale setting.
locale_t unicodeLocale() {
  // Created once, on first use, and kept for the life of the process. It is zero when the system
  // lacks C.UTF-8, so each user checks for that before calling a *_l function.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool runesFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  // Both directions are tried because some pairs meet in only one of them: U+017F (long s) is
  // already lower case and differs from "s" there, but both have "S" as upper case.
  if (toLowerRune(a) == toLowerRune(b)) return true;
  return toUpperRune(a) == toUpperRune(b);
}

// Walks a and b rune by rune while they match under case folding; returns how far each got.
// Invalid bytes match only the same invalid byte.
void foldMatch(std::string_view a, std::string_view b, std::size_t& i, std::size_t& j) {
  i = 0;
  j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    // The short path needs ASCII on both sides. An ASCII letter may still equal a longer
    // character, as "k" does the three-byte Kelvin sign, which is also why i and j advance
    // separately.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return;
      ++i, ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (!ra.valid || !rb.valid) {
      // A real U+FFFD in one text therefore does not match a broken byte in the other, though both
      // decode to the same code.
      if (ra.valid != rb.valid || ca != cb) return;
    } else if (!runesFoldEqual(ra.code, rb.code)) {
      return;
    }
    i += ra.size;
    j += rb.size;
  }
}

struct Range {
  char32_t lo, hi;
};

// Format characters (general category Cf): the C library calls them printable, Go does not.
constexpr Range kFormatChars[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Printable as Go's strconv.IsPrint has it: letters, marks, numbers, punctuation, symbols and the
// ASCII space; no other spaces, no controls, format, private-use or unassigned code points.
bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  if (c < 0xA0) return false;
  if (isSpace(c)) return false;
  for (const Range& r : kFormatChars) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
  // The mask ignores the lowest bit, so it catches the last two code points of every plane:
  // 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  const locale_t loc = unicodeLocale();
  // Without the locale, whatever passed the checks above counts as printable.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(c), loc) != 0;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that isHex has accepted; any other character would give a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Starts at the highest digit, so leading zeros are written: 0x1B with 4 digits gives "001b".
  // Bits above the requested digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.code)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    const unsigned char last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!isSpace(last)) break;
      --end;
      continue;
    }
    // Back up to the lead byte of the last sequence and check it ends exactly here.
    std::size_t lead = end - 1;
    // Goes back at most three bytes from the last one, as a sequence has no more than four, and
    // never into the part already trimmed at the front.
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    // Decoding sees only the text up to end. The size check then refuses a stray continuation byte
    // behind a complete character, which would otherwise be trimmed along with it.
    const Rune r = decodeRune(s.substr(0, end), lead);
    if (!r.valid || lead + r.size != end || !isSpace(r.code)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

char32_t toLowerRune(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(asciiLower(static_cast<char>(c)));
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0) || c > 0x10FFFF) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

char32_t toUpperRune(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0) || c > 0x10FFFF) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(asciiLower(s[i]));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      // The mapped character may need a different number of bytes, so the result can differ in
      // length from s: the three-byte Kelvin sign becomes a one-byte "k".
      appendRune(out, toLowerRune(r.code));
    } else {
      out.push_back(s[i]);  // an invalid byte is kept as it is
    }
    i += r.size;
  }
  return out;
}

// The texts are equal only if the walk used up both; sizes are not compared beforehand, because
// equal texts may differ in bytes.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i, j;
  foldMatch(a, b, i, j);
  return i == a.size() && j == b.size();
}

std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::string_view cutUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[max_bytes] is the first byte left out; if it continues a sequence that starts at or before
  // the cut, that whole sequence goes.
  std::size_t lead = max_bytes;
  // Three steps back are enough to reach the lead byte of a four-byte sequence.
  while (lead > 0 && max_bytes - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  // The first byte left out continues nothing, so the cut already falls between characters.
  if (lead == max_bytes) return s.substr(0, max_bytes);
  const Rune r = decodeRune(s, lead);
  // With "é" (C3 A9) and max_bytes 1, lead is 0 and 0 + 2 > 1, so the result is empty. Bytes that
  // form no valid sequence have no boundary to respect and are cut at max_bytes.
  if (r.valid && lead + r.size > max_bytes) return s.substr(0, lead);
  return s.substr(0, max_bytes);
}

Result<std::string> pathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // One pass only: "%252F" becomes "%2F" and is not decoded again. The resulting bytes may be
  // anything, including NUL or invalid UTF-8.
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      ++i;
      continue;
    }
    // Both digits must lie inside the segment. For the message substr stops at the end, so a
    // trailing "%4" is quoted as it stands.
    if (i + 2 >= segment.size() || !isHex(segment[i + 1]) || !isHex(segment[i + 2])) {
      return fail("invalid URL escape " + quote(segment.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hexValue(segment[i + 1]) << 4 | hexValue(segment[i + 2])));
    i += 3;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // Broken bytes are written by value, 0xFF as \xff, which keeps them apart from a real U+FFFD
    // in the text.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += r.size;
      continue;
    }
    const char32_t c = r.code;
    i += r.size;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      appendRune(out, c);
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), sep)) + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The piece after the last separator is added even when empty, so "a,,b" gives "a", "", "b" and
  // "a," gives "a", "".
  out.push_back(s.substr(start));
  return out;
}

}  // namespace quobex::text
