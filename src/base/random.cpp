/*
 * Turns bytes from OpenSSL's generator into raw strings, hex digits or UUIDs; a failing generator
 * ends the process, so callers get no error to handle.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "base/stdio.h"

namespace quobex::random {

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working random source no key or identifier can be made safely.
    stderrLine("fatal: the system's random source failed");
    std::abort();
  }
  return out;
}

std::string hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = bytes(n);
  std::string out;
  out.reserve(2 * n);
  // Unsigned, because a negative char shifted right would index before kHex.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string newUUID() {
  std::string raw = bytes(16);
  // The high four bits become the version, 4; in byte 8 the top two bits become the variant, 10,
  // so 0xFF turns into 0xBF.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(raw[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace quobex::random
