#include "runner/param_quoting.h"

#include "runner/param_quoting_writers.h"

namespace quobex::runner {

std::string substituteParameter(std::string_view text, std::string_view param, ScriptLanguage language) {
  return language == ScriptLanguage::Sh ? quoting::substituteSh(text, param)
                                        : quoting::substitutePowerShell(text, param);
}

std::string appendParameter(std::string_view text, std::string_view param, ScriptLanguage language) {
  // Read as if the placeholder followed the blank; the text itself holds none.
  std::string with_placeholder = std::string(text) + " " + std::string(kParamsPlaceholder);
  return substituteParameter(with_placeholder, param, language);
}

}  // namespace quobex::runner
