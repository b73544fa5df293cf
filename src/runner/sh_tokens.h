// The first stage of reading an sh text that holds placeholders: its tokens, by the shell's token
// rules (dash and bash alike). Line continuations are dropped before anything else is read, as the
// shells drop them; quotes, backslashes, the $ forms, operators and comments are read as they
// read them. Forms whose reading differs between the shells, or that would need more than a token
// reader to place a placeholder (here-documents, backquotes, $'...', process substitution, case
// inside $( )...), are recognised only to refuse the text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quobex::runner::sh {

struct Token;
using TokenList = std::vector<Token>;

// Where a placeholder stands, which decides the reference written in its place.
enum class Quoting { Unquoted, Double, Single, Comment, Arithmetic };

struct Placeholder {
  std::size_t at = 0;  // offset in the text
  Quoting quoting = Quoting::Unquoted;
};

// One word as the shell reads it.
struct Word {
  std::size_t at = 0;  // offset of its first character in the text
  std::string raw;     // as written, line continuations included
  // The characters after quote removal; what the word is when nothing in it expands.
  std::string literal;
  bool quoted = false;  // a quote or a backslash in it
  // Placeholders, $name, ${...}, $( ), $(( )), globs and tildes in it, and how many of them are
  // one of $? $$ $! $#, which the shell sets to a number.
  int expansions = 0;
  int numericExpansions = 0;
  bool placeholder = false;  // holds a placeholder, also inside a $( ) of it
  // name= or name+= at its start, unquoted: an assignment where the shell takes one.
  std::string assignedName;
  bool arrayLike = false;                      // name[ at its start, unquoted
  std::vector<std::shared_ptr<TokenList>> substitutions;  // the lists of its $( )

  // Unquoted and free of expansions: what a reserved word or an operator of test must be.
  bool plain() const { return !quoted && known(); }
  bool plainIs(std::string_view s) const { return plain() && literal == s; }
  // What the word is, known from the text alone: no expansion in it.
  bool known() const { return expansions == 0; }
  // A value the parameter cannot reach: known, or only numbers the shell sets.
  bool fixed() const { return expansions == numericExpansions; }
};

enum class TokenKind { Word, Operator, Newline, End };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string op;  // the operator's text: ; & | && || ;; ( ) < > >> <& >& <> >|
  Word word;
  bool ioNumber = false;  // a word of digits right before a redirection operator
  std::size_t at = 0;
};

struct Tokens {
  TokenList tokens;  // ends with an End token
  std::vector<Placeholder> placeholders;
  // Offsets of the text's own \ or $ right before a placeholder, which stay plain characters.
  std::vector<std::size_t> plainBefore;
  bool arithmetic = false;  // $(( )) somewhere
};

// The tokens of text, or the reason it cannot take a parameter. appendedAt is where a placeholder
// the caller appended begins (npos: none): the text itself must end where a new word may start.
Result<Tokens> tokenize(std::string_view text, std::size_t appendedAt = std::string_view::npos);

bool isName(std::string_view s);

}  // namespace quobex::runner::sh
