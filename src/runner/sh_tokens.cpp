/*
 * Turns a shell text into tokens in one forward pass, or gives the first reason the text is
 * refused. tokenize runs a Reader, whose list loop chooses between operator, comment and word by
 * the character at pos_; wordToken hands quotes, backslashes and $ forms to their own methods, and
 * a $( ) calls list again from the current position. The methods share pos_, nesting_ and out_, so
 * placeholders found at different depths land in one vector, in text order. A refusal is thrown
 * from wherever it is found and becomes an error result in tokenize.
 */
#include "runner/sh_tokens.h"

#include "runner/param_quoting.h"
#include "runner/param_quoting_writers.h"

namespace quobex::runner::sh {

namespace {

// Thrown through however many nested calls are active and caught in tokenize, so the reading
// methods need no error returns.
struct Refused {
  std::string reason;
};

// Fixed ASCII ranges, so the process locale has no say in what a name is.
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
using quoting::isOneOf;
bool isOperatorStart(char c) { return isOneOf(c, ";&|()<>"); }

// Good for one run: pos_ is not rewound and run moves the result out. It keeps a view, so the text
// must outlive it.
class Reader {
 public:
  Reader(std::string_view text, std::size_t appendedAt) : text_(text), appendedAt_(appendedAt) {}

  Tokens run() {
    out_.tokens = list(false);
    return std::move(out_);
  }

 private:
  [[noreturn]] static void refuse(std::string reason) { throw Refused{std::move(reason)}; }

  // Past any line continuations at at: the shell removes them before reading what they join.
  std::size_t skipContinuations(std::size_t at) const {
    while (text_.substr(at).starts_with("\\\n")) at += 2;
    return at;
  }
  // The character at the reading position, past continuations; '\0' at the end.
  char here() {
    // Moves pos_ itself, so code that reads text_[pos_] afterwards sees the character that follows
    // the continuations. A NUL in the text also gives '\0'; atEnd tells the two apart.
    pos_ = skipContinuations(pos_);
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool atEnd() {
    here();
    return pos_ >= text_.size();
  }
  // The character after the one at pos_, past continuations.
  char following() const {
    // pos_ must be inside the text, as for take(): substr throws when its start lies past the end,
    // though a start exactly at the end is fine.
    std::size_t at = skipContinuations(pos_ + 1);
    return at < text_.size() ? text_[at] : '\0';
  }
  void take() { pos_ = skipContinuations(pos_ + 1); }
  bool placeholderHere() const { return text_.substr(pos_).starts_with(kParamsPlaceholder); }

  void nest() {
    // Counts open double quotes and $( ) together. These make list, wordToken, doubleQuoted and
    // dollar call one another, so the limit also bounds the call stack. "$("$(x)")" reaches 4; a
    // 65th open level is refused.
    if (++nesting_ > 64) refuse("it nests $( ) and quotes too deeply");
  }

  static void expansion(Word& w, bool numeric = false) {
    // Word::fixed() compares the two counters: $?$# gives 2 and 2, so it is fixed, while $?$x
    // gives 2 and 1.
    ++w.expansions;
    if (numeric) ++w.numericExpansions;
  }

  void placeholder(Word& w, Quoting q) {
    // Reaching the appended placeholder in any state but Unquoted shows that the text before it
    // left something open: with echo 'a before it, it arrives here as Single. An unclosed $(
    // passes this test and is refused by list when the text runs out. With npos the test is never
    // true.
    if (pos_ == appendedAt_) {
      if (q == Quoting::Comment) refuse("its text ends inside a comment");
      if (q != Quoting::Unquoted) refuse("its text ends inside a quote");
    }
    out_.placeholders.push_back({pos_, q});
    pos_ += kParamsPlaceholder.size();
    expansion(w);
  }

  // The commands of the text, or of a $( ) up to the ) that closes it.
  TokenList list(bool inSubstitution) {
    TokenList tokens;
    int depth = 0;  // open ( inside the $( )
    for (;;) {
      if (atEnd()) {
        if (inSubstitution) refuse("its text ends inside a $( )");
        tokens.push_back(end());
        return tokens;
      }
      const char c = text_[pos_];
      // Tested before the character classes, so a placeholder goes to wordToken whatever its first
      // character is.
      if (!placeholderHere()) {
        if (c == ' ' || c == '\t') {
          ++pos_;
          continue;
        }
        if (c == '\n') {
          Token t;
          t.kind = TokenKind::Newline;
          t.at = pos_++;
          tokens.push_back(std::move(t));
          continue;
        }
        // Reached only between tokens, so # opens a comment at the start of a word; in a#b it is
        // taken by wordToken as an ordinary character.
        if (c == '#') {
          comment();
          continue;
        }
        if (isOperatorStart(c)) {
          // In $( (a) ) the inner ( raises depth to 1 and its ) brings it back to 0, so the last )
          // is the one that closes the substitution. It is consumed here and yields an End token,
          // not an operator.
          if (c == ')' && inSubstitution && depth == 0) {
            ++pos_;
            tokens.push_back(end());
            return tokens;
          }
          Token t = operatorToken();
          if (inSubstitution && t.op == "(") ++depth;
          if (inSubstitution && t.op == ")") --depth;
          tokens.push_back(std::move(t));
          continue;
        }
      }
      Token t = wordToken();
      // A case pattern's ) would end a $( ) for a reader that counts parentheses.
      if (inSubstitution && t.word.plainIs("case")) refuse("it uses a case statement inside $( )");
      tokens.push_back(std::move(t));
    }
  }

  Token end() const {
    Token t;
    t.kind = TokenKind::End;
    t.at = pos_;
    return t;
  }

  // Stops on the newline without taking it, so list still emits a Newline token. Placeholders are
  // recorded here too, with a throwaway Word because no word holds them.
  void comment() {
    // A comment ends at the line's end; a backslash there continues nothing.
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (placeholderHere()) {
        Word ignored;
        placeholder(ignored, Quoting::Comment);
      } else {
        ++pos_;
      }
    }
  }

  Token operatorToken() {
    Token t;
    t.kind = TokenKind::Operator;
    t.at = pos_;
    const char c = text_[pos_];
    take();
    // take() and here() both pass continuations, so an & and another & on the next line, joined by
    // a backslash, still make one &&. A blank does separate them: a & >f is accepted as & and >,
    // because n is then the space.
    const char n = here();
    auto two = [&](const char* op) {
      take();
      t.op = op;
    };
    switch (c) {
      case ';':
        if (n == ';') {
          take();
          if (here() == '&') refuse("it uses ;;&, which dash does not read");
          t.op = ";;";
        } else if (n == '&') {
          refuse("it uses ;&, which dash does not read");
        } else {
          t.op = ";";
        }
        break;
      case '&':
        if (n == '&') {
          two("&&");
        } else if (n == '>') {
          refuse("it uses &>, which dash reads as & and >: write >file 2>&1");
        } else {
          t.op = "&";
        }
        break;
      case '|':
        if (n == '|') {
          two("||");
        } else if (n == '&') {
          refuse("it uses |&, which dash does not read: write 2>&1 |");
        } else {
          t.op = "|";
        }
        break;
      case '(':
        if (n == '(') refuse("it uses (( ))");
        t.op = "(";
        break;
      case ')':
        t.op = ")";
        break;
      case '<':
        if (n == '<') {
          take();
          refuse(here() == '<' ? "it uses a here-string (<<<)" : "it uses a here-document (<<)");
        }
        if (n == '(') refuse("it uses process substitution (<( ) or >( ))");
        if (n == '&') {
          two("<&");
        } else if (n == '>') {
          two("<>");
        } else {
          t.op = "<";
        }
        break;
      default:  // '>'
        if (n == '(') refuse("it uses process substitution (<( ) or >( ))");
        if (n == '>') {
          two(">>");
        } else if (n == '&') {
          two(">&");
        } else if (n == '|') {
          two(">|");
        } else {
          t.op = ">";
        }
        break;
    }
    return t;
  }

  // Joins adjacent pieces into one word: a"b"'c' has the literal abc. It ends at an unquoted
  // blank, newline or operator character, which stays for list.
  Token wordToken() {
    Token t;
    t.kind = TokenKind::Word;
    t.at = pos_;
    Word& w = t.word;
    w.at = pos_;
    // Compared with the count after the word. A nested list adds to the same vector, so a
    // placeholder deep inside a $( ) of this word also shows up.
    const std::size_t placeholdersBefore = out_.placeholders.size();
    bool bracketOpen = false;  // an unquoted [ that a later ] makes a glob
    for (;;) {
      if (atEnd()) break;
      if (placeholderHere()) {
        placeholder(w, Quoting::Unquoted);
        continue;
      }
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || isOperatorStart(c)) break;
      switch (c) {
        case '\\':
          backslash(w, false);
          break;
        case '\'':
          single(w);
          break;
        case '"':
          doubleQuoted(w);
          break;
        case '`':
          refuse("it uses backquotes (`...`)");
        case '$':
          dollar(w, false);
          break;
        case '*':
        case '?':
        case '~':
          // Counted wherever it stands unquoted, even where the shell would leave it alone, so a~b
          // is not known().
          expansion(w);  // a glob or a tilde
          w.literal += c;
          ++pos_;
          break;
        case '[':
          // Holds when all of the word so far is a bare name: a[0]=1 sets it, and the = that
          // follows then records no assignedName. A lone [ has an empty literal and does not
          // match.
          if (w.assignedName.empty() && w.known() && !w.quoted && isName(w.literal)) w.arrayLike = true;
          bracketOpen = true;
          w.literal += c;
          ++pos_;
          break;
        case ']':
          // The glob is counted at its closing bracket, so [ and ] standing as separate words, as
          // in a test command, have no expansions and stay plain.
          if (bracketOpen) expansion(w);
          bracketOpen = false;
          w.literal += c;
          ++pos_;
          break;
        case '=': {
          if (w.assignedName.empty() && w.known() && !w.quoted && !w.arrayLike) {
            std::string_view name = w.literal;
            // For a+=1 the literal is a+ at this point and the name recorded is a.
            if (name.ends_with('+')) name.remove_suffix(1);
            if (isName(name)) w.assignedName = std::string(name);
          }
          // Looks at the literal before this = is added, so it is true at the first = alone: a=(
          // is refused as an array, while the second = of a=b=( finds the earlier one.
          const bool assignment = !w.assignedName.empty() && w.literal.find('=') == std::string::npos;
          w.literal += c;
          take();
          if (assignment && here() == '(') refuse("it uses an array");
          break;
        }
        default:
          w.literal += c;
          ++pos_;
          break;
      }
    }
    // pos_ has already moved past continuations after the last character, so raw can end with one.
    w.raw = std::string(text_.substr(w.at, pos_ - w.at));
    w.placeholder = out_.placeholders.size() > placeholdersBefore;
    const char next = here();
    // Only a redirection directly after the word counts: 2>f makes 2 an ioNumber, 2 >f and "2">f
    // do not. The size test below lets {}>f through as an ordinary word.
    if (next == '<' || next == '>') {
      if (w.known() && !w.quoted && !w.literal.empty() &&
          w.literal.find_first_not_of("0123456789") == std::string::npos) {
        t.ioNumber = true;
      }
      const std::string& s = w.literal;
      if (w.known() && !w.quoted && s.size() > 2 && s.front() == '{' && s.back() == '}' &&
          isName(std::string_view(s).substr(1, s.size() - 2))) {
        refuse("it uses a {name}> redirection, which dash reads as a word");
      }
    }
    return t;
  }

  // A backslash at pos_ outside quotes or inside "...": the next character is taken as it is. The
  // text's own backslash before a placeholder stays a plain one.
  void backslash(Word& w, bool inDouble) {
    w.quoted = true;
    const std::size_t at = pos_;
    if (at + 1 >= text_.size()) {
      w.literal += '\\';
      ++pos_;
      return;
    }
    // Exactly one character stands between this backslash and the appended placeholder, and the
    // backslash would take it: with the backslash at 5 and the placeholder at 7, that is the
    // character at 6. A blank there would no longer separate words.
    if (appendedAt_ != std::string_view::npos && at + 2 == appendedAt_) refuse("its text ends after a backslash");
    if (text_.substr(at + 1).starts_with(kParamsPlaceholder)) {
      out_.plainBefore.push_back(at);
      w.literal += '\\';
      ++pos_;
      return;
    }
    const char next = text_[at + 1];
    // Inside "..." a backslash is dropped only before these four: "\$" gives $, while "\n" keeps
    // both characters. Outside quotes \n gives n.
    if (inDouble && !isOneOf(next, "$`\"\\")) w.literal += '\\';
    w.literal += next;
    pos_ += 2;
  }

  // Reads text_ directly, without here() or take(), because between single quotes a backslash and
  // newline are ordinary characters and must stay in the literal.
  void single(Word& w) {
    w.quoted = true;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) refuse("its text ends inside a quote");
      if (placeholderHere()) {
        placeholder(w, Quoting::Single);
        continue;
      }
      const char c = text_[pos_++];
      if (c == '\'') return;
      w.literal += c;
    }
  }

  void doubleQuoted(Word& w) {
    w.quoted = true;
    nest();
    ++pos_;
    for (;;) {
      if (atEnd()) refuse("its text ends inside a quote");
      if (placeholderHere()) {
        placeholder(w, Quoting::Double);
        continue;
      }
      const char c = text_[pos_];
      switch (c) {
        case '"':
          ++pos_;
          --nesting_;
          return;
        case '\\':
          backslash(w, true);
          break;
        case '`':
          refuse("it uses backquotes (`...`)");
        case '$':
          dollar(w, true);
          break;
        default:
          w.literal += c;
          ++pos_;
          break;
      }
    }
  }

  // A $ at pos_, outside quotes or inside "...".
  void dollar(Word& w, bool inDouble) {
    // Kept before take(), which may step over continuations, so plainBefore gets the offset of the
    // $ itself.
    const std::size_t at = pos_;
    take();
    if (pos_ >= text_.size()) {
      w.literal += '$';
      return;
    }
    if (placeholderHere()) {
      // Before a reference the text's own $ would join it ($"..." or $${...}): it stays plain.
      out_.plainBefore.push_back(at);
      w.literal += '$';
      return;
    }
    const char c = text_[pos_];
    if (c == '(') {
      expansion(w);
      // Decided by the two adjacent parentheses alone: $( (a); b) is a substitution, but $((a); b)
      // goes to arithmetic, which refuses it at the ) followed by a semicolon.
      if (following() == '(') {
        arithmetic();
        return;
      }
      ++pos_;
      nest();
      // list(true) consumes the closing ). Nothing of the substitution goes into w.literal, which
      // is why the expansion was counted first.
      w.substitutions.push_back(std::make_shared<TokenList>(list(true)));
      --nesting_;
      return;
    }
    if (c == '{') {
      expansion(w);
      braced();
      return;
    }
    if (c == '[') refuse("it uses $[ ] arithmetic");
    if (!inDouble && c == '\'') refuse("it uses $'...' quoting");
    if (!inDouble && c == '"') refuse("it uses $\"...\" quoting");
    if (isNameStart(c)) {
      expansion(w);
      while (pos_ < text_.size() && isNameChar(text_[pos_])) take();
      return;
    }
    // One digit only, as the shell reads it: $10 is $1 followed by 0.
    if (isDigit(c) || isOneOf(c, "@*-")) {
      expansion(w);
      ++pos_;
      return;
    }
    if (isOneOf(c, "?$!#")) {
      expansion(w, true);
      ++pos_;
      return;
    }
    // The character after the $ is left for the caller: in "a$" it is the closing quote, which
    // doubleQuoted reads next.
    w.literal += '$';  // a plain $
  }

  // After ${ at pos_ (on the {): ${name}, ${#name}, or ${name<op>word} with a plain word, whose
  // end is the first } in every shell. Anything else (patterns with quotes, substrings, which bash
  // reads as arithmetic, subscripts, bash's own operators) is refused.
  void braced() {
    take();
    bool length = false;
    // In ${#} the # is the parameter itself; in ${#a} it asks for the length of a.
    if (here() == '#' && following() != '}') {
      length = true;
      take();
    }
    const std::size_t nameStart = pos_;
    if (isNameStart(here())) {
      while (isNameChar(here())) take();
    } else if (isDigit(here())) {
      while (isDigit(here())) take();
    } else if (here() != '\0' && isOneOf(here(), "@*#?$!-")) {
      take();
    }
    if (pos_ == nameStart) refuse("it uses a ${...} expansion with an operator");
    if (atEnd()) refuse("its text ends inside a ${...}");
    if (text_[pos_] == '}') {
      ++pos_;
      return;
    }
    if (length) refuse("it uses a ${...} expansion with an operator");
    std::string_view rest = text_.substr(pos_);
    std::size_t op = 0;
    for (std::string_view o : {":-", ":=", ":?", ":+", "##", "%%", "-", "=", "?", "+", "#", "%"}) {
      if (rest.starts_with(o)) {
        op = o.size();
        break;
      }
    }
    // Named for the placeholder when one stands before the first }.
    if (rest.find(kParamsPlaceholder) < rest.find('}')) {
      refuse("it uses {params} inside a ${...} expansion with an operator");
    }
    if (op == 0) refuse("it uses a ${...} expansion with an operator");
    pos_ += op;
    for (;;) {
      if (atEnd()) refuse("its text ends inside a ${...}");
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return;
      }
      // Quotes, blanks, backslashes and $ are not in this set, so nothing in the word can hide a
      // }.
      if (!isNameChar(c) && !isOneOf(c, "./,:@+=~*?%#-")) refuse("it uses a ${...} expansion with an operator");
      ++pos_;
    }
  }

  // On the first ( of "$((": plain arithmetic only, which ends at the )) that closes it with no
  // doubt about where that is.
  void arithmetic() {
    out_.arithmetic = true;
    take();
    take();
    int depth = 0;
    const char* notPlain = "it uses $(( )) with more than plain arithmetic";
    for (;;) {
      if (atEnd()) refuse("its text ends inside a $(( ))");
      if (placeholderHere()) {
        Word ignored;
        placeholder(ignored, Quoting::Arithmetic);
        continue;
      }
      const char c = text_[pos_];
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        if (depth > 0) {
          --depth;
          ++pos_;
        } else if (following() == ')') {
          take();
          ++pos_;
          return;
        } else {
          refuse(notPlain);
        }
      } else if (c == '$') {
        take();
        if (placeholderHere()) refuse(notPlain);
        const char n = here();
        if (isNameStart(n)) {
          while (isNameChar(here())) take();
        } else if (n != '\0' && (isDigit(n) || isOneOf(n, "#?$!"))) {
          ++pos_;
        } else if (n == '{') {
          braced();
        } else {
          refuse(notPlain);
        }
      } else if (isNameChar(c) || isOneOf(c, " \t+-*/%<>=!&|^~?:,")) {
        ++pos_;
      } else {
        refuse(notPlain);
      }
    }
  }

  std::string_view text_;
  std::size_t appendedAt_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  Tokens out_;
};

}  // namespace

bool isName(std::string_view s) {
  if (s.empty() || !isNameStart(s.front())) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

Result<Tokens> tokenize(std::string_view text, std::size_t appendedAt) {
  try {
    return Reader(text, appendedAt).run();
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

}  // namespace quobex::runner::sh
