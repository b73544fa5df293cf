// Putting a phone's parameter into a command text so that the interpreter reads it as literal
// text, whatever quoting the text has around the placeholder: the text is read with the
// interpreter's own quoting rules up to each placeholder, and the parameter is written for the
// context found there (a quoted word outside quotes, escaped for the quotes it sits in).
#pragma once

#include <string>
#include <string_view>

namespace quobex::runner {

inline constexpr std::string_view kParamsPlaceholder = "{params}";

// Which interpreter reads the command text: /bin/sh, or PowerShell (pwsh) for "powershell:" texts.
enum class ScriptLanguage { Sh, PowerShell };

// Every "{params}" in text replaced by param, each written for the quoting context at its own
// place. param must already hold no control characters (the caller blanks them), so it can never
// end a line, a comment or a here-document.
std::string substituteParameter(std::string_view text, std::string_view param, ScriptLanguage language);

// text, one blank and param, written for the quoting context at the end of text (an unclosed
// quote in text does not let the parameter out).
std::string appendParameter(std::string_view text, std::string_view param, ScriptLanguage language);

// s as one sh word, single-quoted ('\'' for a quote inside).
std::string shSingleQuoted(std::string_view s);

}  // namespace quobex::runner
