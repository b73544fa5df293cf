// The sh side of substituteParameter: the text is read in three stages (tokens, what the shells
// build, the judge), checked once more by a guard that needs no parser, and only then written, each
// placeholder replaced by the fixed reference for the quoting context the tokens found it in.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "runner/param_quoting.h"
#include "runner/param_quoting_writers.h"
#include "runner/sh_judge.h"
#include "runner/sh_syntax.h"
#include "runner/sh_tokens.h"

namespace quobex::runner {

namespace quoting {

namespace {

std::string shInsideSingle(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The fixed references a placeholder becomes. Outside quotes it is double-quoted, so it is never
// split or globbed; inside '...' the quote is closed, the reference written and the quote opened;
// in arithmetic it is parenthesised, so a negative value stays one operand (x-(-9), not x--9).
const std::string kReference = "${" + std::string(kParamsVariable) + "}";
const std::string kQuotedReference = "\"" + kReference + "\"";
const std::string kSingleQuotedReference = "'" + kQuotedReference + "'";
const std::string kArithmeticReference = "(" + kReference + ")";

const std::string& reference(sh::Quoting q) {
  switch (q) {
    case sh::Quoting::Double:
      return kReference;
    case sh::Quoting::Single:
      return kSingleQuotedReference;
    case sh::Quoting::Arithmetic:
      return kArithmeticReference;
    default:
      return kQuotedReference;
  }
}

// In a multibyte character set such as GBK a backslash or a quote byte can end a character, so
// what the shells read is not what the tokens saw.
// bash reads the lines after an assignment to LC_ALL, LC_CTYPE or LANG in the new locale.
Result<void> checkCharacterSet(std::string_view text, std::string_view locale) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) return {};
  if (!localeKeepsBytes(locale)) {
    return fail("it holds characters other than ASCII and runs under the locale " + std::string(locale) +
                ", which is neither UTF-8 nor C");
  }
  if (text.find("LC_") != std::string_view::npos || text.find("LANG") != std::string_view::npos) {
    return fail("it holds characters other than ASCII and names the locale's variables, which can change how "
                "bash reads its characters");
  }
  return {};
}

std::string written(std::string_view text, const sh::Tokens& tokens) {
  std::string out;
  std::size_t at = 0;
  std::size_t plain = 0;
  for (const sh::Placeholder& p : tokens.placeholders) {
    // The text's own \ or $ right before the placeholder is escaped, so it stays a plain character.
    for (; plain < tokens.plainBefore.size() && tokens.plainBefore[plain] < p.at; ++plain) {
      out.append(text.substr(at, tokens.plainBefore[plain] - at));
      out += '\\';
      at = tokens.plainBefore[plain];
    }
    out.append(text.substr(at, p.at - at));
    out += reference(p.quoting);
    at = p.at + kParamsPlaceholder.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

Result<std::string> substituteSh(std::string_view text, std::string_view param, std::string_view locale,
                                 std::size_t appendedAt) {
  auto refused = [](const Error& e) { return fail(parameterRefusal(e.message)); };
  if (Result<void> r = checkCharacterSet(text, locale); !r) return refused(r.error());
  Result<sh::Tokens> tokens = sh::tokenize(text, appendedAt);
  if (!tokens) return refused(tokens.error());
  Result<sh::List> program = sh::parse(tokens->tokens);
  if (!program) return refused(program.error());
  if (Result<void> r = sh::judge(*program); !r) return refused(r.error());
  if (Result<void> r = sh::guard(text); !r) return refused(r.error());
  if (tokens->arithmetic && !isDecimalInteger(param)) return fail(std::string(kParamsNotAWholeNumber));
  return written(text, *tokens);
}

}  // namespace quoting

std::string shSingleQuoted(std::string_view s) { return "'" + quoting::shInsideSingle(s) + "'"; }

bool isDecimalInteger(std::string_view v) {
  std::string_view digits = v;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (digits.front() == '0') return digits.size() == 1 && v.size() == 1;  // 0, never 010 or -0
  // |v| <= INT64_MAX: dash reads a written -9223372036854775808 as -(9223372036854775808), which
  // it cannot hold.
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size();
}

std::string parameterRefusal(std::string_view reason) {
  return std::string(kParamsRefusalStart) + std::string(reason) + std::string(kParamsRefusalEnd);
}

}  // namespace quobex::runner
