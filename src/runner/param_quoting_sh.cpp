#include "runner/param_quoting_writers.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "runner/param_quoting.h"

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
// split or globbed; inside '...' the quote is closed, the reference written and the quote opened.
const std::string kReference = "${" + std::string(kParamsVariable) + "}";
const std::string kQuotedReference = "\"" + kReference + "\"";
const std::string kSingleQuotedReference = "'" + kQuotedReference + "'";

bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isName(std::string_view s) {
  if (s.empty() || !isNameStart(s.front())) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

// Builtins that read an argument as a name, an expression or code (bash evaluates a subscript in
// a name, and arithmetic in let and in what is assigned to an integer variable): a placeholder
// among their arguments is refused.
bool takesNamesOrCode(std::string_view name) {
  for (std::string_view b : {"let", "declare", "typeset", "local", "readonly", "export", "unset", "read",
                             "eval", "trap", "mapfile", "readarray", "compgen", "complete", "alias"}) {
    if (name == b) return true;
  }
  return false;
}
bool declares(std::string_view name) {
  return name == "declare" || name == "typeset" || name == "local" || name == "readonly" || name == "export";
}

// One word of a simple command, as far as the checks need it.
struct Word {
  std::string raw;      // as written
  std::string literal;  // after quote removal; meaningful only when !expanded
  bool quoted = false;  // any quote or backslash in it
  bool expanded = false;
  bool placeholder = false;
};

// Why a text cannot take a parameter; the first one found is reported.
struct Refused {
  std::string reason;
};

// Reads an sh text that holds placeholders and writes it with each placeholder replaced by the
// reference for its quoting context, or refuses it. Only a small grammar is read, whose contexts
// dash and bash decide alike and which this reader decides without doubt: words, '...', "...",
// backslashes and line continuations, $name and ${name} (and ${name<op>word} with a plain word and
// no placeholder), $( ) of the same grammar, case outside $( ), the ordinary operators and
// redirections, comments; $(( )) of plain arithmetic, which makes the parameter a decimal
// integer. Anything else refuses: a reader that guesses a context cannot be made safe.
class ShProof {
 public:
  ShProof(std::string_view text, std::size_t appendedAt) : text_(text), appendedAt_(appendedAt) {}

  Result<std::string> run(std::string_view param) {
    try {
      List top;
      list(top);
    } catch (const Refused& r) {
      return fail(parameterRefusal(r.reason));
    }
    if (integerOnly_ && !isDecimalInteger(param)) return fail(std::string(kParamsNotAWholeNumber));
    return std::move(out_);
  }

 private:
  enum class CaseAt { Subject, In, Pattern, Body };
  // One list of commands: the whole text, or the body of a $( ).
  struct List {
    bool inSubstitution = false;
    int depth = 0;  // open ( inside a $( )
    bool commandStart = true;
    bool redirectTarget = false;  // the next word follows a redirection operator
    bool afterPrefix = false;     // after "command" or "builtin"
    std::vector<CaseAt> cases;
    std::optional<std::string> name;  // the simple command's name, once read (empty: not literal)
    std::vector<Word> args;
  };

  [[noreturn]] static void refuse(std::string reason) { throw Refused{std::move(reason)}; }

  bool end() const { return i_ >= text_.size(); }
  bool placeholderAt(std::size_t at) const { return text_.substr(at).starts_with(kParamsPlaceholder); }
  // The next character after at that a line continuation does not hide.
  std::size_t logical(std::size_t at) const {
    while (text_.substr(at).starts_with("\\\n")) at += 2;
    return at;
  }
  char charAt(std::size_t at) const { return at < text_.size() ? text_[at] : '\0'; }
  // The character after the one at i_, past line continuations.
  char following() const { return end() ? '\0' : charAt(logical(i_ + 1)); }
  void copy(std::size_t count = 1) {
    out_.append(text_.substr(i_, count));
    i_ += count;
  }
  // Copies through line continuations, which the shell removes before anything else.
  void continuations() {
    while (text_.substr(i_).starts_with("\\\n")) copy(2);
  }
  // Copies the character at i_ and any continuations after it.
  void step() {
    copy();
    continuations();
  }
  void nest() {
    if (++nesting_ > 64) refuse("it nests $( ) and quotes too deeply");
  }

  void placeholder(std::string_view reference, bool inComment = false) {
    if (i_ == appendedAt_ && inComment) refuse("its text ends inside a comment");
    out_ += reference;
    i_ += kParamsPlaceholder.size();
    ++placeholders_;
  }

  // A backslash at i_ outside quotes or inside "...": the next character is taken as it is. The
  // text's own backslash before a placeholder is written as a plain one.
  void escape(Word& w, bool inDouble) {
    w.quoted = true;
    if (i_ + 1 >= text_.size()) {
      copy();
      w.literal += '\\';
      return;
    }
    if (i_ + 1 == appendedAt_ - 1) refuse("its text ends after a backslash");
    if (placeholderAt(i_ + 1)) {
      out_ += "\\\\";
      ++i_;
      w.literal += '\\';
      return;
    }
    const char next = text_[i_ + 1];
    if (inDouble && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) w.literal += '\\';
    w.literal += next;
    copy(2);
  }

  // The commands of a list, up to the end of the text or the ) that closes its $( ).
  void list(List& l) {
    for (;;) {
      continuations();
      if (end()) {
        if (l.inSubstitution) refuse("its text ends inside a $( )");
        if (!l.cases.empty()) refuse("its text ends inside a case statement");
        endCommand(l);
        return;
      }
      const char c = text_[i_];
      if (!placeholderAt(i_)) {
        switch (c) {
          case ' ':
          case '\t':
            copy();
            continue;
          case '\n':
            endCommand(l);
            copy();
            if (l.cases.empty() || l.cases.back() == CaseAt::Body) l.commandStart = true;
            continue;
          case '#':
            comment();
            continue;
          case ';':
          case '&':
          case '|':
          case '<':
          case '>':
            operatorAt(l);
            continue;
          case '(':
            openParen(l);
            continue;
          case ')':
            if (closeParen(l)) return;
            continue;
          default:
            break;
        }
      }
      Word w = word();
      onWord(l, std::move(w));
    }
  }

  void comment() {
    while (!end() && text_[i_] != '\n') {
      if (placeholderAt(i_)) {
        placeholder(kQuotedReference, true);
      } else {
        copy();
      }
    }
  }

  void operatorAt(List& l) {
    const char c = text_[i_];
    const char next = following();
    if (c == '<' || c == '>') {
      if (c == '<' && next == '<') {
        std::size_t third = logical(logical(i_ + 1) + 1);
        refuse(charAt(third) == '<' ? "it uses a here-string (<<<)" : "it uses a here-document (<<)");
      }
      if (next == '(') refuse("it uses process substitution (<( ) or >( ))");
      step();
      if (next == '&' || next == '>' || next == '|' || (c == '<' && next == '>')) step();
      l.redirectTarget = true;
      return;
    }
    if (c == '&' && next == '>') {  // &> and &>>
      step();
      step();
      if (!end() && text_[i_] == '>') step();
      l.redirectTarget = true;
      return;
    }
    endCommand(l);
    if (c == ';' && next == ';') {
      step();
      step();
      if (!end() && text_[i_] == '&') step();  // ;;&
      caseItemEnds(l);
    } else if (c == ';' && next == '&') {
      step();
      step();
      caseItemEnds(l);
    } else if (c == '|' && !l.cases.empty() && l.cases.back() == CaseAt::Pattern) {
      step();  // between two patterns
      return;
    } else {
      step();
      // && || |&
      if (c != ';' && !end() && (text_[i_] == c || (c == '|' && text_[i_] == '&'))) step();
    }
    l.commandStart = true;
  }

  void caseItemEnds(List& l) {
    if (!l.cases.empty() && l.cases.back() == CaseAt::Body) l.cases.back() = CaseAt::Pattern;
  }

  void openParen(List& l) {
    if (following() == '(') refuse("it uses (( ))");
    if (!l.cases.empty() && l.cases.back() == CaseAt::Pattern) {
      step();  // a pattern's optional (
      return;
    }
    endCommand(l);
    step();
    if (l.inSubstitution) ++l.depth;
    l.commandStart = true;
  }

  // A ) that closes the list's $( ) ends the list: true.
  bool closeParen(List& l) {
    if (!l.cases.empty() && l.cases.back() == CaseAt::Pattern) {
      step();
      l.cases.back() = CaseAt::Body;
      l.commandStart = true;
      return false;
    }
    endCommand(l);
    if (l.inSubstitution && l.depth == 0) {
      copy();
      return true;
    }
    step();
    if (l.inSubstitution) --l.depth;
    l.commandStart = true;  // f() is followed by the function's body
    return false;
  }

  // One word, up to the first blank or operator character.
  Word word() {
    Word w;
    const std::size_t start = i_;
    const int placeholdersBefore = placeholders_;
    for (;;) {
      continuations();
      if (end()) break;
      if (placeholderAt(i_)) {
        placeholder(kQuotedReference);
        w.placeholder = true;
        w.expanded = true;
        continue;
      }
      const char c = text_[i_];
      if (std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos) break;
      switch (c) {
        case '\\':
          escape(w, false);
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
        case '=':
          if (following() == '(' && !w.quoted && !w.expanded &&
              (isName(w.literal) || (w.literal.ends_with('+') && isName(w.literal.substr(0, w.literal.size() - 1))))) {
            refuse("it uses an array");
          }
          w.literal += c;
          step();
          break;
        default:
          w.literal += c;
          copy();
          break;
      }
      w.raw.assign(text_.substr(start, i_ - start));
    }
    w.raw.assign(text_.substr(start, i_ - start));
    // Also one inside a $( ) of the word: what the command is handed holds the parameter.
    if (placeholders_ > placeholdersBefore) w.placeholder = w.expanded = true;
    // A descriptor number (2>) or bash's {name}> before a redirection belongs to it.
    if (!end() && (text_[i_] == '<' || text_[i_] == '>') && !w.quoted && !w.expanded) {
      const std::string& s = w.literal;
      bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
      bool braced = s.size() > 2 && s.front() == '{' && s.back() == '}' && isName(s.substr(1, s.size() - 2));
      if (digits || braced) w.raw.clear();
    }
    return w;
  }

  void single(Word& w) {
    w.quoted = true;
    copy();
    for (;;) {
      if (end()) refuse("its text ends inside a quote");
      if (placeholderAt(i_)) {
        if (i_ == appendedAt_) refuse("its text ends inside a quote");
        placeholder(kSingleQuotedReference);
        w.placeholder = true;
        w.expanded = true;
        continue;
      }
      const char c = text_[i_];
      copy();
      if (c == '\'') return;
      w.literal += c;
    }
  }

  void doubleQuoted(Word& w) {
    w.quoted = true;
    nest();
    copy();
    for (;;) {
      continuations();
      if (end()) refuse("its text ends inside a quote");
      if (placeholderAt(i_)) {
        if (i_ == appendedAt_) refuse("its text ends inside a quote");
        placeholder(kReference);
        w.placeholder = true;
        w.expanded = true;
        continue;
      }
      const char c = text_[i_];
      switch (c) {
        case '"':
          copy();
          --nesting_;
          return;
        case '\\':
          escape(w, true);
          break;
        case '`':
          refuse("it uses backquotes (`...`)");
        case '$':
          dollar(w, true);
          break;
        default:
          w.literal += c;
          copy();
          break;
      }
    }
  }

  // A $ at i_, outside quotes or inside "...".
  void dollar(Word& w, bool inDouble) {
    const std::size_t at = out_.size();
    step();
    if (end()) {
      w.literal += '$';
      return;
    }
    if (placeholderAt(i_)) {
      // The text's own $ before a placeholder would join the reference ($"..." or $${...}):
      // escaped, it stays a plain $.
      out_.insert(at, "\\");
      w.literal += '$';
      return;
    }
    const char c = text_[i_];
    if (c == '(') {
      w.expanded = true;
      if (following() == '(') {
        arithmetic();
      } else {
        copy();
        nest();
        List inner;
        inner.inSubstitution = true;
        list(inner);
        --nesting_;
      }
      return;
    }
    if (c == '{') {
      w.expanded = true;
      braced();
      return;
    }
    if (c == '[') refuse("it uses $[ ] arithmetic");
    if (!inDouble && c == '\'') refuse("it uses $'...' quoting");
    if (!inDouble && c == '"') refuse("it uses $\"...\" quoting");
    if (isNameStart(c)) {
      w.expanded = true;
      while (!end() && isNameChar(text_[i_])) step();
      return;
    }
    if (isDigit(c) || std::string_view("@*#?$!-").find(c) != std::string_view::npos) {
      w.expanded = true;
      copy();
      return;
    }
    w.literal += '$';  // a plain $
  }

  // After ${ at i_ (on the {): ${name}, ${#name}, or ${name<op>word} with a plain word, whose end
  // is the first } in every shell. Anything else (patterns with quotes, substrings, which bash
  // reads as arithmetic, subscripts, bash's own operators) is refused.
  void braced() {
    step();
    bool length = false;
    if (!end() && text_[i_] == '#' && following() != '}') {
      length = true;
      step();
    }
    std::size_t nameStart = i_;
    if (!end() && isNameStart(text_[i_])) {
      while (!end() && isNameChar(text_[i_])) step();
    } else if (!end() && isDigit(text_[i_])) {
      while (!end() && isDigit(text_[i_])) step();
    } else if (!end() && std::string_view("@*#?$!-").find(text_[i_]) != std::string_view::npos) {
      step();
    }
    if (i_ == nameStart) refuse("it uses a ${...} expansion with an operator");
    if (end()) refuse("its text ends inside a ${...}");
    if (text_[i_] == '}') {
      copy();
      return;
    }
    if (length) refuse("it uses a ${...} expansion with an operator");
    // The operator.
    std::string_view rest = text_.substr(i_);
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
    copy(op);
    for (;;) {
      if (end()) refuse("its text ends inside a ${...}");
      if (placeholderAt(i_)) refuse("it uses {params} inside a ${...} expansion with an operator");
      const char c = text_[i_];
      if (c == '}') {
        copy();
        return;
      }
      if (!isNameChar(c) && std::string_view("./,:@+=~*?%#-").find(c) == std::string_view::npos) {
        refuse("it uses a ${...} expansion with an operator");
      }
      copy();
    }
  }

  // After $ at i_ (on the first ( of "(("): plain arithmetic only, which ends at the )) that
  // closes it, with no doubt about where that is.
  void arithmetic() {
    integerOnly_ = true;
    step();
    step();
    int depth = 0;
    const char* notPlain = "it uses $(( )) with more than plain arithmetic";
    for (;;) {
      continuations();
      if (end()) refuse("its text ends inside a $(( ))");
      if (placeholderAt(i_)) {
        placeholder(kReference);
        continue;
      }
      const char c = text_[i_];
      if (c == '(') {
        ++depth;
        copy();
      } else if (c == ')') {
        if (depth > 0) {
          --depth;
          copy();
        } else if (following() == ')') {
          step();
          copy();
          return;
        } else {
          refuse(notPlain);
        }
      } else if (c == '$') {
        step();
        if (end()) refuse(notPlain);
        if (isNameStart(text_[i_])) {
          while (!end() && isNameChar(text_[i_])) step();
        } else if (isDigit(text_[i_]) || std::string_view("#?$!").find(text_[i_]) != std::string_view::npos) {
          copy();
        } else if (text_[i_] == '{') {
          braced();
        } else {
          refuse(notPlain);
        }
      } else if (isNameChar(c) || std::string_view(" \t+-*/%<>=!&|^~?:,").find(c) != std::string_view::npos) {
        copy();
      } else {
        refuse(notPlain);
      }
    }
  }

  // A word read in list l: reserved words, case statements, the command's name and its arguments.
  void onWord(List& l, Word w) {
    if (w.raw.empty()) return;  // a descriptor before a redirection
    if (l.redirectTarget) {
      l.redirectTarget = false;
      return;
    }
    const bool bare = !w.quoted && !w.expanded;
    if (!l.cases.empty()) {
      CaseAt& at = l.cases.back();
      if (at == CaseAt::Subject) {
        at = CaseAt::In;
        return;
      }
      if (at == CaseAt::In) {
        if (!(bare && w.literal == "in")) refuse("it uses a case statement it cannot read");
        at = CaseAt::Pattern;
        return;
      }
      if (at == CaseAt::Pattern) {
        if (bare && w.literal == "esac") {
          l.cases.pop_back();
          l.commandStart = false;
        }
        return;  // a pattern: a placeholder there is quoted, so it matches itself
      }
    }
    if (bare && w.literal == "[[") refuse("it uses [[ ]]");
    if (bare && w.literal == "{" && !l.commandStart) {
      endCommand(l);
      l.commandStart = true;
    }
    if (!l.commandStart) {
      l.args.push_back(std::move(w));
      return;
    }
    if (bare) {
      const std::string& s = w.literal;
      if (s == "if" || s == "then" || s == "else" || s == "elif" || s == "do" || s == "while" || s == "until" ||
          s == "!" || s == "{") {
        return;
      }
      if (s == "time" || s == "coproc") {
        l.afterPrefix = true;  // time -p ..., and what comes after either is a command
        return;
      }
      if (s == "fi" || s == "done" || s == "}") {
        l.commandStart = false;
        l.name = s;
        return;
      }
      if (s == "esac") {
        if (!l.cases.empty()) l.cases.pop_back();
        l.commandStart = false;
        l.name = s;
        return;
      }
      if (s == "case") {
        if (l.inSubstitution) refuse("it uses a case statement inside $( )");
        l.cases.push_back(CaseAt::Subject);
        return;
      }
    }
    // Assignments before the command's name (an unquoted name and = or +=), and a[...]= of bash.
    std::size_t n = 0;
    while (n < w.raw.size() && isNameChar(w.raw[n])) ++n;
    if (n > 0 && isNameStart(w.raw[0]) && n < w.raw.size()) {
      if (w.raw[n] == '[') refuse("it uses an array");
      if (!l.afterPrefix && (w.raw[n] == '=' || w.raw.substr(n).starts_with("+="))) return;
    }
    const std::string name = w.expanded ? std::string() : w.literal;
    if (l.afterPrefix && name.starts_with('-')) return;  // command -p ...
    if (name == "command" || name == "builtin") {
      l.afterPrefix = true;
      return;
    }
    l.afterPrefix = false;
    l.commandStart = false;
    l.name = name;
    if (name == "let") integerOnly_ = true;
  }

  // The end of a simple command: the checks on its arguments.
  void endCommand(List& l) {
    if (l.name) {
      const std::string& name = *l.name;
      bool placeholderArg = false, dashV = false;
      for (const Word& a : l.args) {
        placeholderArg = placeholderArg || a.placeholder;
        bool literal = !a.expanded;
        if (literal && name == "printf" && a.literal.starts_with("-v")) dashV = true;
        if (literal && (name == "test" || name == "[") && a.literal == "-v") dashV = true;
        if (literal && declares(name) && a.literal.starts_with('-') && a.literal.find('i') != std::string::npos) {
          integerOnly_ = true;  // an integer variable evaluates what is assigned to it
        }
        if ((declares(name) || name == "unset") && a.raw.find('[') != std::string::npos) {
          refuse("it uses an array");
        }
      }
      if (placeholderArg && takesNamesOrCode(name)) refuse("{params} is an argument of " + name);
      if (placeholderArg && dashV) refuse("{params} is an argument of " + name + " -v");
      // Code the proof cannot read, which may hold a variable that holds the parameter (trap "rm
      // $f" EXIT), and an alias, which renames let or eval for the lines after it.
      if (name == "eval" || name == "trap" || name == "compgen" || name == "complete") {
        refuse("it uses " + name + ", which runs its arguments as code");
      }
      if (name == "alias") refuse("it defines an alias");
      // A name taken from an expansion: bash evaluates a subscript in it (read "$n" with n set to
      // the parameter runs what a[$(...)] holds).
      bool nameNext = false;
      for (const Word& a : l.args) {
        if (a.expanded && (name == "read" || nameNext)) {
          refuse("it hands " + name + (name == "read" ? "" : " -v") + " a variable's name from an expansion");
        }
        nameNext = !a.expanded && ((name == "printf" && a.literal == "-v") ||
                                   ((name == "test" || name == "[") && a.literal == "-v"));
        if ((name == "mapfile" || name == "readarray") && !a.expanded && a.literal.starts_with("-C")) {
          refuse("it uses " + name + " -C, which runs its arguments as code");
        }
      }
    }
    l.name.reset();
    l.args.clear();
    l.redirectTarget = false;
    l.afterPrefix = false;
  }

  std::string_view text_;
  std::size_t appendedAt_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  int placeholders_ = 0;
  bool integerOnly_ = false;
  std::string out_;
};

}  // namespace

Result<std::string> substituteSh(std::string_view text, std::string_view param, std::string_view locale,
                                 std::size_t appendedAt) {
  if (!localeKeepsBytes(locale)) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        return fail(parameterRefusal("it holds characters other than ASCII and runs under the locale " +
                                     std::string(locale) + ", which is neither UTF-8 nor C"));
      }
    }
  }
  return ShProof(text, appendedAt).run(param);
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
