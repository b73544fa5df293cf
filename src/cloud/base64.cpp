/*
 * Converts between raw bytes and padded Base64 text, three bytes to four letters at a time through
 * a 24-bit number. Encoding looks letters up in the alphabet; decoding uses a reverse table built
 * from it at compile time. The last, shorter group is handled apart in both directions.
 */
#include "cloud/base64.h"

#include <array>
#include <cstdint>

namespace quobex::cloud {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, "=" included, map to -1, which the decoder uses as its error mark.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return v;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | uint32_t(in[i + 2]);
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "Ma" gives n = 0x4D6100 and the text "TWE=".
    uint32_t n = uint32_t(in[i]) << 16;
    if (rest == 2) n |= uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Reading the second-last character is in range, as the text has at least four here.
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  const std::size_t full = text.size() - (pad ? 4 : 0);
  for (std::size_t i = 0; i < full; i += 4) {
    const int32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    // One -1 makes the OR negative, so a single test covers the four letters. It also rejects "="
    // before the last group.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = char(n >> 16);
    *o++ = char((n >> 8) & 0xFF);
    *o++ = char(n & 0xFF);
  }
  if (pad) {
    const std::size_t i = full;
    const int32_t a = kValues[in[i]], b = kValues[in[i + 1]];
    // With two pads the third character is already known to be "=", so it counts as zero. For
    // "TWE=" the low byte is 0 and passes; "TWF=" leaves 0x40 there and is refused.
    const int32_t c = pad == 1 ? kValues[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    // The unused low bits of the last group must be zero.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) return std::nullopt;
    *o++ = char(n >> 16);
    if (pad == 1) *o++ = char((n >> 8) & 0xFF);
  }
  return out;
}

}  // namespace quobex::cloud
