// Putting a phone's parameter into a command text. For /bin/sh the parameter itself never enters
// the shell's parser: it travels in the run's environment, and each placeholder becomes a fixed
// reference to it, written for the quoting context at its place (read with sh's own quoting rules
// up to there), so a misjudged context gives at worst a wrong value. A quoted here-document,
// which expands nothing, takes the value itself; arithmetic, which evaluates what it expands,
// takes only a whole number. For PowerShell the parameter is written into the text, quoted for
// its context.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::runner {

inline constexpr std::string_view kParamsPlaceholder = "{params}";

// The variable of the run's environment that holds the parameter for /bin/sh.
inline constexpr std::string_view kParamsVariable = "QUOBEX_PARAMS";

// Why a parameter cannot be put into a text.
inline constexpr std::string_view kParamsEndHereDocument =
    "This parameter cannot be used with this command: it would end the command's here-document early.";
inline constexpr std::string_view kParamsNotAWholeNumber =
    "This command uses its parameter in arithmetic: the parameter must be a whole number (digits with an "
    "optional + or - sign).";

// Which interpreter reads the command text: /bin/sh, or PowerShell (pwsh) for "powershell:" texts.
enum class ScriptLanguage { sh, PowerShell };

// Every "{params}" in text replaced, each for the quoting context at its own place: for sh by a
// reference to kParamsVariable (or the value itself, see above), for PowerShell by param quoted.
// param must already hold no control characters (the caller blanks them), so it can never end a
// line, a comment or a here-document. Fails with one of the texts above when param cannot be
// used at some place.
Result<std::string> substituteParameter(std::string_view text, std::string_view param,
                                        ScriptLanguage language);

// text, one blank and the parameter, written for the quoting context at the end of text (an
// unclosed quote in text does not let the parameter out).
Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language);

// s as one sh word, single-quoted ('\'' for a quote inside).
std::string shSingleQuoted(std::string_view s);

}  // namespace quobex::runner
