// Standard Base64 (RFC 4648 section 4) with padding, decoded strictly: only the 64 letters of the
// alphabet and "=" padding at the end, a length that is a multiple of four, and zero unused bits in
// the last group. OpenSSL's block decoder skips white space and accepts other forms, which would let
// two different texts stand for one key or nonce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quobex::cloud {

std::string base64Encode(std::string_view bytes);
// The decoded bytes, or none when the text is not strict standard Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quobex::cloud
