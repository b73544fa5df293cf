/*
 * Converts between bytes and Base64 text and reads just enough of an image's header to tell its
 * type and size. sniffImageType picks the format from the leading bytes, and readImageSize sends
 * the data to the matching header parser. The parsers check lengths before they index, so
 * truncated data gives no size instead of a read past the end. No pixel data is decoded.
 */
#include "account/profile_image.h"

#include <array>
#include <cstdint>

namespace quobex::account {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

uint32_t bigEndian32(std::string_view b, std::size_t at) {
  // Each char goes through uint8_t first; where char is signed, a byte of 0x80 or more would
  // otherwise sign-extend and spoil the higher bits.
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
unsigned bigEndian16(std::string_view b, std::size_t at) {
  return (unsigned(uint8_t(b[at])) << 8) | unsigned(uint8_t(b[at + 1]));
}

std::optional<ImageSize> pngSize(std::string_view b) {
  // Signature, then the IHDR chunk: length 13, type, width, height, depth, colour type, ...
  if (b.size() < 8 + 8 + 13 || b.substr(12, 4) != "IHDR" || bigEndian32(b, 8) != 13) return std::nullopt;
  // Width follows the 8 signature bytes, 4 length bytes and 4 type bytes, hence offset 16. The
  // 29-byte minimum above covers the header data to its end.
  const uint32_t w = bigEndian32(b, 16), h = bigEndian32(b, 20);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return ImageSize{w, h};
}

// Walks the segments from marker to marker until a frame header gives the size. Running out of
// data, or a byte other than 0xff where a marker should begin, gives none.
std::optional<ImageSize> jpegSize(std::string_view b) {
  std::size_t at = 2;  // after SOI
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xff) return std::nullopt;
    const uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    // These markers stand alone, with no length field after them, so only their two bytes are
    // skipped.
    if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, so values under 2 are invalid. A
    // segment at offset 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
    const unsigned length = bigEndian16(b, at + 2);
    if (length < 2 || at + 2 + length > b.size()) return std::nullopt;
    if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
      // Frame header: precision, height, width, component count.
      if (length < 8) return std::nullopt;
      const unsigned h = bigEndian16(b, at + 5), w = bigEndian16(b, at + 7);
      if (w == 0 || h == 0) return std::nullopt;
      return ImageSize{w, h};
    }
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame before the scan
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two pads: "M" (0x4d) becomes 0x4d0000, whose top
  // sextets 19 and 16 give "TQ==". Two leftover bytes give three characters and one pad, as "Ma"
  // gives "TWE=".
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    std::array<int, 4> s{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final group, since a group needs
        // two characters to carry one byte.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        s[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      s[k] = sextet(c);
      if (s[k] < 0) return std::nullopt;
    }
    const uint32_t v =
        (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out += char(v >> 16);
    // Each pad drops one output byte: "TQ==" has two, so only the 0x4d from the top eight bits is
    // written. Empty input never enters the loop and decodes to an empty string.
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

std::string_view sniffImageType(std::string_view bytes) {
  if (bytes.starts_with(kPNGSignature)) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "";
}

std::optional<ImageSize> readImageSize(std::string_view bytes, std::string_view type) {
  if (type == "image/png") return pngSize(bytes);
  if (type == "image/jpeg") return jpegSize(bytes);
  return std::nullopt;
}

}  // namespace quobex::account
