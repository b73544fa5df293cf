// What the profile cache needs of image data: standard Base64 with padding, the WHATWG sniffing
// of the two image types an avatar may have, and a check that the header gives the image's size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quobex::account {

std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required; line feeds and carriage returns are skipped.
std::optional<std::string> base64Decode(std::string_view text);

// "image/png" or "image/jpeg" when the bytes begin with that format's signature, else "" (every
// other type the sniffing rules know is of no use to an avatar).
std::string_view sniffImageType(std::string_view bytes);

struct ImageSize {
  unsigned width = 0;
  unsigned height = 0;
};
// The dimensions from a PNG header chunk or a JPEG frame header; none when the header is missing
// or malformed.
std::optional<ImageSize> readImageSize(std::string_view bytes, std::string_view type);

}  // namespace quobex::account
