/*
 * Hands a command text and its parameter to the writer for the interpreter that will read them, sh
 * or PowerShell. The overloads without a locale look it up with runLocale() and pass it on to the
 * others. Appending adds a placeholder to the end of the text and substitutes that, so both ways
 * follow the same quoting rules.
 */
#include "runner/param_quoting.h"

#include <cstdlib>

#include "base/text.h"
#include "runner/param_quoting_writers.h"

namespace quobex::runner {

std::string runLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset: with LC_ALL="" and no LC_CTYPE, LANG
    // decides.
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool localeKeepsBytes(std::string_view locale) {
  if (locale.empty() || locale == "C" || locale == "POSIX") return true;
  // language_TERRITORY.codeset@modifier: only the codeset matters.
  std::size_t dot = locale.find('.');
  // A name without a codeset, such as en_US, does not tell its character set, so it counts as not
  // keeping bytes.
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  // "de_DE.UTF-8@euro" leaves "UTF-8"; without an '@', find gives npos and the whole rest is kept.
  codeset = codeset.substr(0, codeset.find('@'));
  std::string lower = text::toLower(codeset);
  return lower == "utf-8" || lower == "utf8";
}

Result<std::string> substituteParameter(std::string_view text, std::string_view param,
                                        ScriptLanguage language) {
  return substituteParameter(text, param, language, runLocale());
}

Result<std::string> substituteParameter(std::string_view text, std::string_view param, ScriptLanguage language,
                                        std::string_view locale) {
  if (language == ScriptLanguage::sh) return quoting::substituteSh(text, param, locale);
  // PowerShell's quoting does not depend on the locale, and this side has no refusal to return.
  return quoting::substitutePowerShell(text, param);
}

Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language) {
  return appendParameter(text, param, language, runLocale());
}

Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language,
                                    std::string_view locale) {
  // Read as if the placeholder followed the blank; the text itself holds none.
  if (language == ScriptLanguage::sh) {
    // For a text of white space only, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // kept is empty.
    std::string_view kept = text.substr(0, text.find_last_not_of(" \t\n\r\f\v") + 1);
    std::string with_placeholder = std::string(kept) + " " + std::string(kParamsPlaceholder);
    // For "echo hi  " kept is 7 bytes long and the placeholder begins at 8; that offset marks it
    // as the appended one.
    return quoting::substituteSh(with_placeholder, param, locale, kept.size() + 1);
  }
  std::string with_placeholder = std::string(text) + " " + std::string(kParamsPlaceholder);
  return quoting::substitutePowerShell(with_placeholder, param);
}

}  // namespace quobex::runner
