// The two readers behind substituteParameter, one per interpreter (param_quoting_sh.cpp,
// param_quoting_powershell.cpp).
#pragma once

#include <string>
#include <string_view>

namespace quobex::runner::quoting {

inline bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Every placeholder in text replaced by param, read with sh's quoting rules.
std::string substituteSh(std::string_view text, std::string_view param);

// The same with PowerShell's.
std::string substitutePowerShell(std::string_view text, std::string_view param);

}  // namespace quobex::runner::quoting
