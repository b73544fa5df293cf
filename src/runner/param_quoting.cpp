#include "runner/param_quoting.h"

#include "runner/param_quoting_writers.h"

namespace quobex::runner {

Result<std::string> substituteParameter(std::string_view text, std::string_view param,
                                        ScriptLanguage language) {
  if (language == ScriptLanguage::sh) return quoting::substituteSh(text, param);
  return quoting::substitutePowerShell(text, param);
}

Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language) {
  // Read as if the placeholder followed the blank; the text itself holds none.
  if (language == ScriptLanguage::sh) {
    std::string_view kept = text.substr(0, text.find_last_not_of(" \t\n\r\f\v") + 1);
    std::string with_placeholder = std::string(kept) + " " + std::string(kParamsPlaceholder);
    return quoting::substituteSh(with_placeholder, param, kept.size() + 1);
  }
  std::string with_placeholder = std::string(text) + " " + std::string(kParamsPlaceholder);
  return substituteParameter(with_placeholder, param, language);
}

}  // namespace quobex::runner
