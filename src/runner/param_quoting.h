// Putting a phone's parameter into a command text. For /bin/sh the parameter's bytes never enter
// the text: the parameter travels in the run's environment, and each placeholder becomes one of
// three fixed references to it, chosen for its quoting context. That context is proven, not
// guessed: the text is read as dash and bash read it (its tokens, then the commands they build,
// sh_tokens.h and sh_syntax.h), a judge allows the parameter only where what the shells built
// hands it on as data (sh_judge.h), and a second guard over the raw text needs no parser at all;
// anything else refuses the run. Arithmetic anywhere in the text makes the parameter a decimal
// integer. For PowerShell the parameter is written into the text, quoted for its context.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::runner {

inline constexpr std::string_view kParamsPlaceholder = "{params}";

// The variable of the run's environment that holds the parameter for /bin/sh.
inline constexpr std::string_view kParamsVariable = "QUOBEX_PARAMS";

// Why a parameter cannot be put into an sh text: parameterRefusal's frame around the reason found,
// and the rule for a text that holds arithmetic.
inline constexpr std::string_view kParamsRefusalStart = "This command cannot take a parameter because ";
inline constexpr std::string_view kParamsRefusalEnd =
    ". Move {params} out of that part of the command: a parameter can go in plain words, in '...' or "
    "\"...\" quotes and in $( ).";
inline constexpr std::string_view kParamsNotAWholeNumber =
    "This command uses arithmetic ($(( )), let or an integer variable), so its parameter must be a whole "
    "number in decimal without a leading zero, such as 12 or -5.";

// The one refusal message, naming what was found ("it uses a here-document (<<)").
std::string parameterRefusal(std::string_view reason);

// 0, or digits with an optional leading '-', no leading zero, within what sh arithmetic holds
// (-9223372036854775807 to 9223372036854775807).
bool isDecimalInteger(std::string_view v);

// Which interpreter reads the command text: /bin/sh, or PowerShell (pwsh) for "powershell:" texts.
enum class ScriptLanguage { sh, PowerShell };

// The locale a command's shell runs under, picked as the shells pick it: LC_ALL, else LC_CTYPE,
// else LANG, from this process's environment (empty: the C locale).
std::string runLocale();
// Whether bytes above 0x7F mean the same to dash and bash under locale: a UTF-8 character set,
// or C/POSIX. In a multibyte set such as GBK a backslash or a quote byte can be part of a character.
bool localeKeepsBytes(std::string_view locale);

// Every "{params}" in text replaced, each for the quoting context at its own place: for sh by a
// reference to kParamsVariable, for PowerShell by param quoted. param must already hold no control
// characters (the caller blanks them). Fails with the message for the person when an sh text
// cannot take a parameter (see above), whatever param is, or when param is not a decimal integer
// and the text holds arithmetic.
Result<std::string> substituteParameter(std::string_view text, std::string_view param,
                                        ScriptLanguage language);
// The same for a command that runs under locale instead of runLocale().
Result<std::string> substituteParameter(std::string_view text, std::string_view param,
                                        ScriptLanguage language, std::string_view locale);

// text, one blank and the parameter, under the same rules. For sh, trailing white space of text is
// dropped first, and a text that ends inside a quote, a comment or after a backslash takes no
// parameter.
Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language);
Result<std::string> appendParameter(std::string_view text, std::string_view param, ScriptLanguage language,
                                    std::string_view locale);

// s as one sh word, single-quoted ('\'' for a quote inside).
std::string shSingleQuoted(std::string_view s);

}  // namespace quobex::runner
