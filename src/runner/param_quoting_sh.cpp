#include "runner/param_quoting_writers.h"

#include <algorithm>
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

// The parameter as one expansion; outside quotes it is written in double quotes, so it is never
// split or globbed.
const std::string kReference = "${" + std::string(kParamsVariable) + "}";
const std::string kQuotedReference = "\"" + kReference + "\"";

bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Digits with an optional sign: the only text arithmetic may be handed.
bool isWholeNumber(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reserved words after which a command begins (so a "case" there opens a case statement).
bool leadsCommand(std::string_view word) {
  return word == "if" || word == "then" || word == "else" || word == "elif" || word == "do" ||
         word == "while" || word == "until";
}

std::string replaceAll(std::string_view s, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(what, at)) != std::string_view::npos; at = hit + what.size()) {
    out.append(s.substr(at, hit - at));
    out.append(with);
  }
  out.append(s.substr(at));
  return out;
}

// Where a text being written sits in an outer one (the body of `...`).
struct Nesting {
  bool substitution = false;
  bool arithmetic = false;
};

// Reads an sh text front to back, tracking the quoting context, and writes it out with each
// placeholder replaced. Followed: quotes, backslashes, comments, $'...', $(...) with the case
// statements in it (whose patterns end in a lone ")"), ${...}, `...` (whose body the shell reads
// again as a command), arithmetic and here-documents; anything else is read as plain
// outside-quotes text. A misreading can only misplace a reference, except where the value itself
// goes in (a quoted here-document); arithmetic takes nothing but a whole number.
class ShWriter {
 public:
  ShWriter(std::string_view text, std::string_view param, Nesting nesting = {})
      : text_(text), param_(param), nesting_(nesting) {}

  Result<std::string> run() {
    stack_.push_back({Frame::Outside});
    while (i_ < text_.size()) {
      Frame f = stack_.back().frame;
      bool here = f == Frame::HereBody || f == Frame::HereRaw;
      if (here && i_ == lineStart_) {
        if (hereDocumentEnds()) continue;
        checkHereLine();
      }
      // A line continuation is gone before anything else is read (a quoted here-document keeps
      // it, as '...' and comments do, which are read apart): it changes no context, and its next
      // line is no here-document line.
      if (f != Frame::HereRaw && startsWith("\\\n")) {
        copy(2);
        continue;
      }
      if (atPlaceholder(i_)) {
        placeholder(placeHere());
        continue;
      }
      bool dollar = false;
      if (f == Frame::HereRaw) {
        copy();
        if (text_[i_ - 1] == '\n') lineStart_ = i_;
      } else if (f == Frame::Arith) {
        stepArithmetic(dollar);
      } else if (here || frameIsDouble()) {
        stepDouble(dollar, here);
      } else {
        stepOutside(dollar);
      }
      afterDollar_ = dollar;
    }
    if (refusal_) return fail(*refusal_);
    return std::move(out_);
  }

 private:
  // HereBody: a here-document's lines, expanded; HereRaw: one whose delimiter was quoted.
  // Arith: $(( )), (( )), $[ ] or a subscript.
  enum class Frame { Outside, Paren, Brace, Double, BraceInDouble, HereBody, HereRaw, Arith };
  enum class Place { Outside, Single, DollarSingle, Double, HereBody, HereRaw, Arith };
  // Where a case statement is: at its word before "in", in a pattern or in the commands after one.
  enum class CaseAt { Subject, Pattern, Body };
  struct Open {
    Frame frame;
    int depth = 0;
    char closer = ')';               // Arith: "))", or "]" for $[ ] and subscripts
    bool subscript = false;          // Arith: ${name[...]}
    bool arithmetic = false;         // Brace: past ${name: comes an arithmetic offset
    std::string delimiter = {};      // here-documents only
    bool stripTabs = false;          // <<-
    bool inSubstitution = false;     // a here-document inside $( ) or `...`
    std::vector<CaseAt> cases = {};  // the case statements open in this frame, innermost last
  };

  bool atPlaceholder(std::size_t at) const { return text_.substr(at).starts_with(kParamsPlaceholder); }
  bool startsWith(std::string_view s) const { return text_.substr(i_).starts_with(s); }
  bool frameIsDouble() const {
    Frame f = stack_.back().frame;
    return f == Frame::Double || f == Frame::BraceInDouble;
  }
  bool inArithmetic() const {
    return nesting_.arithmetic ||
           std::ranges::any_of(stack_, [](const Open& o) { return o.frame == Frame::Arith || o.arithmetic; });
  }
  bool inSubstitution() const {
    return nesting_.substitution ||
           std::ranges::any_of(stack_, [](const Open& o) { return o.frame == Frame::Paren; });
  }
  bool inCase(CaseAt at) const {
    const std::vector<CaseAt>& cases = stack_.back().cases;
    return !cases.empty() && cases.back() == at;
  }
  void setCase(CaseAt at) { stack_.back().cases.back() = at; }
  void refuse(std::string_view why) {
    if (!refusal_) refusal_ = std::string(why);
  }

  Place placeHere() const {
    switch (stack_.back().frame) {
      case Frame::HereRaw:
        return Place::HereRaw;
      case Frame::HereBody:
        return Place::HereBody;
      case Frame::Double:
      case Frame::BraceInDouble:
        return Place::Double;
      default:
        return Place::Outside;
    }
  }

  void placeholder(Place place) {
    if (inArithmetic()) place = Place::Arith;
    // The text's own backslash right before the placeholder would escape the first character
    // written here; a second backslash turns it into a plain one instead.
    std::string prefix = pendingEscape_ ? "\\" : "";
    // The text's own $ right before would join what is written here ($"...", $$): escaped, it
    // stays a plain $.
    if (afterDollar_ && (place == Place::Outside || place == Place::Double || place == Place::HereBody)) {
      out_.insert(dollarAt_, "\\");
    }
    switch (place) {
      case Place::Outside:
        out_ += prefix + kQuotedReference;
        break;
      case Place::Single:
        out_ += "'" + kQuotedReference + "'";
        break;
      case Place::DollarSingle:
        // Closes $'...', writes the reference and opens $'...' again: right in shells with $'...';
        // the others show the $ signs.
        out_ += prefix + "'" + kQuotedReference + "$'";
        break;
      case Place::Double:
      case Place::HereBody:
        out_ += prefix + kReference;
        break;
      case Place::HereRaw:
        out_ += param_;  // nothing is expanded there; its line was checked at the line's start
        break;
      case Place::Arith:
        // Arithmetic evaluates the text it expands as an expression (a[$(cmd)] runs cmd), quoted
        // or not: only a whole number is safe there.
        if (!isWholeNumber(param_)) refuse(kParamsNotAWholeNumber);
        out_ += kReference;
        break;
    }
    i_ += kParamsPlaceholder.size();
    pendingEscape_ = false;
    afterDollar_ = false;
    wordStart_ = false;
    commandStart_ = false;
  }

  void copy(std::size_t count = 1) {
    out_.append(text_.substr(i_, count));
    i_ += count;
  }

  // A backslash: the next character is taken literally (a placeholder there gets the prefix).
  void escape() {
    copy();
    if (i_ >= text_.size()) return;
    if (atPlaceholder(i_)) {
      pendingEscape_ = true;
    } else {
      copy();
    }
  }

  // After a $ (and any line continuations): $( $(( $[ and ${ open a nested part; anything else
  // leaves a plain $.
  void dollar(bool& dollar_flag) {
    dollarAt_ = out_.size();
    copy();
    while (startsWith("\\\n")) copy(2);
    if (i_ >= text_.size() || atPlaceholder(i_)) {
      dollar_flag = true;
    } else if (startsWith("((")) {
      copy(2);
      stack_.push_back({Frame::Arith});
    } else if (startsWith("(")) {
      copy();
      stack_.push_back({Frame::Paren, 1});
      wordStart_ = commandStart_ = true;
    } else if (startsWith("[")) {
      copy();
      stack_.push_back({Frame::Arith, 0, ']'});
    } else if (startsWith("{")) {
      copy();
      bool quoted = frameIsDouble() || stack_.back().frame == Frame::HereBody;
      stack_.push_back({quoted ? Frame::BraceInDouble : Frame::Brace});
      parameterName();
    } else {
      dollar_flag = true;
    }
  }

  // After ${: the name (# or ! may lead it); a subscript after it is arithmetic.
  void parameterName() {
    std::size_t j = i_;
    if (j < text_.size() && isOneOf(text_[j], "#!")) ++j;
    if (j < text_.size() && isNameStart(text_[j])) {
      while (j < text_.size() && isNameChar(text_[j])) ++j;
    } else if (j < text_.size() && isOneOf(text_[j], "0123456789@*#?$!-")) {
      ++j;
    }
    copy(j - i_);
    if (startsWith("[")) {
      copy();
      stack_.push_back({Frame::Arith, 0, ']', true});
      return;
    }
    parameterOperator();
  }

  // ${name:offset} (unlike :- := :? :+) reads an arithmetic offset up to the closing brace.
  void parameterOperator() {
    if (startsWith(":") && i_ + 1 < text_.size() && !isOneOf(text_[i_ + 1], "-=?+")) {
      stack_.back().arithmetic = true;
    }
  }

  void stepOutside(bool& dollar_flag) {
    const bool brace = stack_.back().frame == Frame::Brace;
    const char c = text_[i_];
    if (wordStart_ && !brace && isNameStart(c) && reservedWord()) return;
    bool word_start = false;
    bool command_start = false;
    switch (c) {
      case '\\':
        escape();
        break;
      case '\'':
        copy();
        single(afterDollar_);
        break;
      case '"':
        copy();
        stack_.push_back({Frame::Double});
        break;
      case '`':
        backquote(false);
        break;
      case '$': {
        std::size_t open = stack_.size();
        dollar(dollar_flag);
        if (stack_.size() > open && stack_.back().frame == Frame::Paren) return;  // $( starts a command
        break;
      }
      case '#':
        if (wordStart_ && !brace) {
          comment();
          return;
        }
        copy();
        break;
      case '(':
        openParen();
        return;
      case ')':
        closeParen();
        return;
      case '}':
        copy();
        if (brace) stack_.pop_back();
        break;
      case '<':
        if (!brace && startsWith("<<") && !startsWith("<<<")) {
          hereDocumentOperator();
        } else {
          copy();
        }
        word_start = !brace;
        break;
      case ';':
        copy();
        // ;; ;& and ;;& end a case item; a pattern follows.
        if (inCase(CaseAt::Body) && (startsWith(";") || startsWith("&"))) {
          copy(startsWith(";&") ? 2 : 1);
          setCase(CaseAt::Pattern);
        }
        word_start = command_start = !brace;
        break;
      case '\n':
        copy();
        lineStart_ = i_;
        word_start = command_start = !brace;
        // The here-documents of the line just ended follow it, in order.
        for (auto it = pendingHere_.rbegin(); it != pendingHere_.rend(); ++it)
          stack_.push_back(std::move(*it));
        pendingHere_.clear();
        break;
      case '&':
      case '|':
        copy();
        word_start = command_start = !brace;
        break;
      case ' ':
      case '\t':
        copy();
        word_start = !brace;
        command_start = commandStart_;
        break;
      default:
        copy();
        word_start = !brace && isOneOf(c, "<>");
        command_start = commandStart_ && isOneOf(c, "{!");  // a group or a negation leads a command
        break;
    }
    wordStart_ = word_start;
    commandStart_ = command_start;
  }

  // case, in, esac and the words after which a command begins, as whole words: copied, and
  // true. Any other word is left to the caller.
  bool reservedWord() {
    std::size_t end = i_;
    while (end < text_.size() && isNameChar(text_[end])) ++end;
    if (end < text_.size() && !isOneOf(text_[end], " \t\n;&|()<>")) return false;
    std::string_view word = text_.substr(i_, end - i_);
    std::vector<CaseAt>& cases = stack_.back().cases;
    bool command_start = false;
    if (commandStart_ && word == "case") {
      cases.push_back(CaseAt::Subject);
    } else if (word == "in" && inCase(CaseAt::Subject)) {
      setCase(CaseAt::Pattern);
    } else if (word == "esac" && !cases.empty() && (commandStart_ || cases.back() == CaseAt::Pattern)) {
      cases.pop_back();
    } else if (commandStart_ && leadsCommand(word)) {
      command_start = true;
    } else {
      return false;
    }
    copy(word.size());
    wordStart_ = false;
    commandStart_ = command_start;
    return true;
  }

  void openParen() {
    Open& top = stack_.back();
    const bool brace = top.frame == Frame::Brace;
    if (!brace && commandStart_ && startsWith("((")) {
      copy(2);  // bash's arithmetic command
      stack_.push_back({Frame::Arith});
      wordStart_ = commandStart_ = false;
      return;
    }
    copy();
    // A pattern's optional ( opens nothing.
    if (top.frame == Frame::Paren && !inCase(CaseAt::Pattern)) ++top.depth;
    wordStart_ = commandStart_ = !brace;
  }

  void closeParen() {
    copy();
    wordStart_ = commandStart_ = stack_.back().frame != Frame::Brace;
    if (inCase(CaseAt::Pattern)) {
      setCase(CaseAt::Body);  // the end of a pattern, not of a $(
      return;
    }
    Open& top = stack_.back();
    if (top.frame == Frame::Paren && --top.depth == 0) stack_.pop_back();
  }

  // Inside "..." or ${...} in it, or (here) a here-document's expanded lines, where " is plain.
  void stepDouble(bool& dollar_flag, bool here) {
    wordStart_ = commandStart_ = false;
    char c = text_[i_];
    if (here && (c == '"' || c == '}')) {
      copy();
      return;
    }
    switch (c) {
      case '\\':
        if (i_ + 1 < text_.size() && atPlaceholder(i_ + 1)) {
          copy();
          pendingEscape_ = true;
        } else if (i_ + 1 < text_.size() && isOneOf(text_[i_ + 1], here ? "$`\\" : "$`\"\\")) {
          copy(2);
        } else {
          copy();
        }
        break;
      case '"':
        copy();
        if (stack_.back().frame == Frame::Double) {
          stack_.pop_back();
        } else {
          stack_.push_back({Frame::Double});  // quotes nest inside "${x:-"..."}"
        }
        break;
      case '}':
        copy();
        if (stack_.back().frame == Frame::BraceInDouble) stack_.pop_back();
        break;
      case '`':
        backquote(!here);
        break;
      case '$':
        dollar(dollar_flag);
        break;
      case '\n':
        copy();
        if (here) lineStart_ = i_;
        break;
      default:
        copy();
        break;
    }
  }

  // Inside arithmetic: parentheses (brackets for $[ ] and subscripts) nest, and << is a shift.
  void stepArithmetic(bool& dollar_flag) {
    wordStart_ = commandStart_ = false;
    const char c = text_[i_];
    switch (c) {
      case '$':
        dollar(dollar_flag);
        return;
      case '`':
        backquote(false);
        return;
      case '"':
        copy();
        stack_.push_back({Frame::Double});
        return;
      case '\'':
        copy();
        single(false);
        return;
      case '\\':
        escape();
        return;
      default:
        break;
    }
    copy();
    Open& top = stack_.back();
    if (c == (top.closer == ')' ? '(' : '[')) {
      ++top.depth;
      return;
    }
    if (c != top.closer) return;
    if (top.depth > 0) {
      --top.depth;
      return;
    }
    if (c == ')' && startsWith(")")) copy();  // the second ) of ))
    const bool subscript = top.subscript;
    stack_.pop_back();
    if (subscript) parameterOperator();
  }

  // << or <<-: the delimiter word is read ahead (quote removal; any quoting makes the body
  // literal); the word itself is then read as ordinary text.
  void hereDocumentOperator() {
    bool strip = startsWith("<<-");
    copy(strip ? 3 : 2);
    Open doc{Frame::HereBody};
    doc.stripTabs = strip;
    doc.inSubstitution = inSubstitution();
    std::size_t j = i_;
    while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
    const std::size_t word = j;
    while (j < text_.size() && !isOneOf(text_[j], " \t\n;&|<>()")) {
      char c = text_[j];
      if (c == '\\' && j + 1 < text_.size()) {
        doc.frame = Frame::HereRaw;
        doc.delimiter += text_[j + 1];
        j += 2;
      } else if (c == '\'' || c == '"') {
        doc.frame = Frame::HereRaw;
        std::size_t close = text_.find(c, j + 1);
        if (close == std::string_view::npos) close = text_.size();
        doc.delimiter.append(text_.substr(j + 1, close - j - 1));
        j = close + 1;
      } else {
        doc.delimiter += c;
        ++j;
      }
    }
    if (j == word) return;
    // Where the document ends must not depend on the parameter.
    if (text_.substr(word, j - word).find(kParamsPlaceholder) != std::string_view::npos) {
      refuse(kParamsEndHereDocument);
    }
    pendingHere_.push_back(std::move(doc));
  }

  // At the start of a here-document line: the delimiter line ends it.
  bool hereDocumentEnds() {
    const Open& doc = stack_.back();
    std::string_view line = text_.substr(i_, text_.find('\n', i_) - i_);
    std::size_t tabs = 0;
    if (doc.stripTabs) {
      while (tabs < line.size() && line[tabs] == '\t') ++tabs;
    }
    if (line.substr(tabs) != doc.delimiter) return false;
    copy(std::min(line.size() + 1, text_.size() - i_));
    stack_.pop_back();
    lineStart_ = i_;
    return true;
  }

  // A here-document line with a placeholder must not end the document once written: never
  // equal to the delimiter, and inside $( ) or `...` not even beginning with it (bash ends the
  // document there inside $( ) and reads the rest of the line as commands).
  void checkHereLine() {
    const Open& doc = stack_.back();
    std::string_view line = text_.substr(i_, text_.find('\n', i_) - i_);
    if (line.find(kParamsPlaceholder) == std::string_view::npos) return;
    std::string written = replaceAll(line, kParamsPlaceholder,
                                     doc.frame == Frame::HereRaw ? param_ : std::string_view(kReference));
    std::string_view body = written;
    if (doc.stripTabs) body.remove_prefix(std::min(body.find_first_not_of('\t'), body.size()));
    if (body == doc.delimiter || (doc.inSubstitution && body.starts_with(doc.delimiter))) {
      refuse(kParamsEndHereDocument);
    }
  }

  // After the opening quote of '...' or $'...'.
  void single(bool dollar_quote) {
    Place place = dollar_quote ? Place::DollarSingle : Place::Single;
    while (i_ < text_.size()) {
      if (atPlaceholder(i_)) {
        placeholder(place);
        continue;
      }
      char c = text_[i_];
      if (c == '\'') {
        copy();
        return;
      }
      if (dollar_quote && c == '\\') {
        escape();
        continue;
      }
      copy();
    }
  }

  // Up to the end of the line; a placeholder there is written as outside quotes.
  void comment() {
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (atPlaceholder(i_)) {
        out_ += kQuotedReference;
        i_ += kParamsPlaceholder.size();
      } else {
        copy();
      }
    }
  }

  // `...`: the shell first drops the backslash before $, ` and \ (and " inside double quotes),
  // then reads the result as a command. That body is written with its own contexts and
  // escaped again for the outer reading.
  void backquote(bool in_double) {
    std::size_t start = i_;
    std::size_t j = i_ + 1;
    std::string body;
    auto special = [&](char c) { return isOneOf(c, "$`\\") || (in_double && c == '"'); };
    while (j < text_.size() && text_[j] != '`') {
      if (text_[j] == '\\' && j + 1 < text_.size() && special(text_[j + 1])) {
        body += text_[j + 1];
        j += 2;
      } else {
        body += text_[j++];
      }
    }
    bool closed = j < text_.size();
    std::size_t end = closed ? j + 1 : j;
    if (body.find(kParamsPlaceholder) == std::string::npos) {
      out_.append(text_.substr(start, end - start));
    } else {
      Result<std::string> inner = ShWriter(body, param_, Nesting{true, inArithmetic()}).run();
      if (!inner) refuse(inner.error().message);
      out_ += '`';
      for (char c : inner.value_or(body)) {
        if (special(c)) out_ += '\\';
        out_ += c;
      }
      if (closed) out_ += '`';
    }
    i_ = end;
    wordStart_ = commandStart_ = false;
  }

  std::string_view text_;
  std::string_view param_;
  Nesting nesting_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<Open> stack_;
  std::vector<Open> pendingHere_;  // here-documents whose body starts after this line
  std::size_t lineStart_ = 0;      // where the line being read began, when it is a here-document's
  bool wordStart_ = true;
  bool commandStart_ = true;
  bool afterDollar_ = false;
  std::size_t dollarAt_ = 0;  // where that $ was written
  bool pendingEscape_ = false;
  std::optional<std::string> refusal_;
};

}  // namespace

Result<std::string> substituteSh(std::string_view text, std::string_view param) {
  return ShWriter(text, param).run();
}

}  // namespace quoting

std::string shSingleQuoted(std::string_view s) { return "'" + quoting::shInsideSingle(s) + "'"; }

}  // namespace quobex::runner
