// The two readers behind substituteParameter, one per interpreter (param_quoting_sh.cpp,
// param_quoting_powershell.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::runner::quoting {

inline bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Every placeholder in text replaced by a reference to the parameter, or the refusal; appendedAt
// is where the placeholder the caller appended begins (npos: none).
// locale is the one the command runs under.
Result<std::string> substituteSh(std::string_view text, std::string_view param, std::string_view locale,
                                 std::size_t appendedAt = std::string_view::npos);

// Every placeholder in text replaced by param, quoted for its place by PowerShell's rules.
std::string substitutePowerShell(std::string_view text, std::string_view param);

}  // namespace quobex::runner::quoting
