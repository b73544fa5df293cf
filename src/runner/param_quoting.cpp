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
  std::string with_placeholder = std::string(text) + " " + std::string(kParamsPlaceholder);
  return substituteParameter(with_placeholder, param, language);
}

}  // namespace quobex::runner
