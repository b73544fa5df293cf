// Randomness from the system's cryptographically secure source (OpenSSL's RAND_bytes).
#pragma once

#include <cstddef>
#include <string>

namespace quobex::random {

std::string bytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string hex(std::size_t n);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string newUUID();

}  // namespace quobex::random
