/*
 * Replaces each placeholder in a PowerShell text with the parameter, quoted for the spot where it
 * stands. One pass copies the text to the output while a stack of open constructs tells whether
 * the position is outside quotes, in a double-quoted string or in a $( ) nested in one.
 * Single-quoted strings and comments hold no nesting, so each is consumed by a loop of its own
 * before control returns to the main one. Flags carry what the last step means for the next
 * character. A construct left unclosed is copied to the end of the text without an error.
 */
#include "runner/param_quoting_writers.h"

#include <vector>

#include "base/text.h"
#include "runner/param_quoting.h"

namespace quobex::runner::quoting {

namespace {

// PowerShell reads U+2018 to U+201B as single quotes too, so a curly apostrophe in a parameter
// would end a '...' string if only U+0027 were matched.
bool isPsSingleQuote(const text::Rune& r) {
  return r.valid && (r.code == U'\'' || (r.code >= 0x2018 && r.code <= 0x201B));
}
bool isPsDoubleQuote(const text::Rune& r) {
  return r.valid && (r.code == U'"' || (r.code >= 0x201C && r.code <= 0x201E));
}

// Doubles each single quote with the very character found, so it's becomes it''s and a curly quote
// is followed by the same curly quote. Bytes that do not decode are copied as they are.
std::string psInsideSingle(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    text::Rune r = text::decodeRune(v, i);
    std::string_view piece = v.substr(i, r.size);
    out += piece;
    if (isPsSingleQuote(r)) out += piece;
    i += r.size;
  }
  return out;
}

std::string psSingleQuoted(std::string_view v) { return "'" + psInsideSingle(v) + "'"; }

// Inside "..." a backtick makes the next character plain.
std::string psDoubleEscaped(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    text::Rune r = text::decodeRune(v, i);
    // The dollar sign and the backtick need it as well as the quotes: a$b"c becomes a`$b`"c, which
    // PowerShell reads back as the plain text.
    if (isPsDoubleQuote(r) || (r.valid && (r.code == U'`' || r.code == U'$'))) out += '`';
    out += v.substr(i, r.size);
    i += r.size;
  }
  return out;
}

// The same for PowerShell: '...' (any single-quote character, a doubled one inside), "..."
// (any double-quote character, backtick escapes, $( ... ) inside), here-strings, comments and
// $( ... ) / @( ... ) nesting. Other constructs are read as plain outside-quotes text.
class PsWriter {
 public:
  PsWriter(std::string_view text, std::string_view param) : text_(text), param_(param) {}

  // Call it once per writer, since the result is moved out of out_ at the end.
  std::string run() {
    // This bottom frame is never popped: pops happen only for a Paren, Double or HereDouble frame
    // on top. So stack_.back() is valid throughout.
    stack_.push_back({Frame::Outside, 0});
    while (i_ < text_.size()) {
      Frame f = stack_.back().frame;
      bool in_double = f == Frame::Double || f == Frame::HereDouble;
      // Tested before any step, because a step would copy the '{' as ordinary text. The loops in
      // single(), hereSingle() and comment() repeat the test, as they do not come back here until
      // they are done.
      if (atPlaceholder(i_)) {
        placeholder(in_double ? Place::Double : Place::Outside);
        continue;
      }
      bool dollar = false;
      if (in_double) {
        stepDouble(dollar, f == Frame::HereDouble);
      } else {
        stepOutside(dollar);
      }
      afterDollar_ = dollar;
    }
    return std::move(out_);
  }

 private:
  enum class Frame { Outside, Paren, Double, HereDouble };
  enum class Place { Outside, Single, Double, HereSingle };
  struct Open {
    Frame frame;
    int depth = 0;
  };

  bool atPlaceholder(std::size_t at) const { return text_.substr(at).starts_with(kParamsPlaceholder); }
  text::Rune rune(std::size_t at) const { return text::decodeRune(text_, at); }
  bool startsWith(std::size_t at, std::string_view s) const { return text_.substr(at).starts_with(s); }

  // Writes the parameter in the form for place, skips the placeholder and clears the flags that
  // described the character before it. With the parameter x, the text "${params}" in double quotes
  // becomes "`$x". In single quotes a dollar sign is already plain, and afterDollar_ may still be
  // set from before the opening quote, so the place is tested too.
  void placeholder(Place place) {
    // The text's own backtick right before would escape the first character written here.
    std::string prefix = pendingEscape_ ? "`" : "";
    // The text's own $ right before would join what is written here ($(, ${, $x): escaped, it
    // stays a plain $.
    if (afterDollar_ && (place == Place::Outside || place == Place::Double))
      out_.insert(out_.size() - 1, "`");
    switch (place) {
      case Place::Outside:
        out_ += prefix + psSingleQuoted(param_);
        break;
      case Place::Single:
        out_ += psInsideSingle(param_);
        break;
      case Place::Double:
        out_ += prefix + psDoubleEscaped(param_);
        break;
      case Place::HereSingle:
        out_ += param_;  // nothing is special there but a line starting '@
        break;
    }
    i_ += kParamsPlaceholder.size();
    pendingEscape_ = false;
    afterDollar_ = false;
    wordStart_ = false;
  }

  void copy(std::size_t count) {
    out_.append(text_.substr(i_, count));
    i_ += count;
  }
  void copyRune() { copy(rune(i_).size); }

  // Copies a backtick together with the character it escapes, so that an escaped quote or dollar
  // sign is not read as syntax. Before a placeholder only the backtick is copied, and
  // placeholder() writes a second one, making the pair a literal backtick.
  void escape() {
    copy(1);
    if (i_ >= text_.size()) return;
    if (atPlaceholder(i_)) {
      pendingEscape_ = true;
    } else {
      copyRune();
    }
  }

  // @' or @" at the end of its line opens a here-string.
  std::size_t hereStringHeader(std::size_t at) const {
    if (text_[at] != '@' || at + 1 >= text_.size()) return 0;
    text::Rune q = rune(at + 1);
    if (!isPsSingleQuote(q) && !isPsDoubleQuote(q)) return 0;
    std::size_t after = at + 1 + q.size;
    if (startsWith(after, "\n")) return after + 1 - at;
    if (startsWith(after, "\r\n")) return after + 2 - at;
    return 0;
  }

  void stepOutside(bool& dollar_flag) {
    // This reference holds only until a push_back, which may move the frames; the branches that
    // push do not use it afterwards.
    Open& top = stack_.back();
    text::Rune r = rune(i_);
    char c = r.code < 0x80 ? static_cast<char>(r.code) : '\0';
    bool word_start = false;
    if (isPsSingleQuote(r)) {
      copyRune();
      single();
    } else if (isPsDoubleQuote(r)) {
      copyRune();
      stack_.push_back({Frame::Double});
    } else if (std::size_t header = hereStringHeader(i_); header != 0) {
      bool single_here = isPsSingleQuote(rune(i_ + 1));
      copy(header);
      if (single_here) {
        hereSingle();
      } else {
        stack_.push_back({Frame::HereDouble, 0});
      }
    } else if (c == '`') {
      escape();
    } else if ((c == '$' || c == '@') && startsWith(i_ + 1, "(")) {
      copy(2);
      // The depth starts at 1 for this parenthesis, and plain ones inside are counted as well: $(a
      // (b) c) goes 1, 2, 1, 0, and only the 0 returns to the enclosing frame.
      stack_.push_back({Frame::Paren, 1});
      word_start = true;
    } else if (c == '$') {
      copy(1);
      dollar_flag = true;
    } else if (c == '<' && startsWith(i_ + 1, "#")) {
      comment("#>");
      word_start = true;
    } else if (c == '#' && wordStart_) {
      comment("");
      word_start = true;
    } else if (c == '(') {
      copy(1);
      if (top.frame == Frame::Paren) ++top.depth;
      word_start = true;
    } else if (c == ')') {
      copy(1);
      if (top.frame == Frame::Paren && --top.depth == 0) stack_.pop_back();
      word_start = true;
    } else {
      copyRune();
      word_start = (r.valid && text::isSpace(r.code)) || (c != '\0' && isOneOf(c, ";|&{},"));
    }
    wordStart_ = word_start;
  }

  // Takes one step inside "..." or, when here is true, a double-quoted here-string. There a quote
  // is plain text unless it follows a line feed and has an '@' after it.
  void stepDouble(bool& dollar_flag, bool here) {
    text::Rune r = rune(i_);
    if (r.code == U'`') {
      escape();
    } else if (!here && isPsDoubleQuote(r)) {
      copyRune();
      if (i_ < text_.size() && isPsDoubleQuote(rune(i_))) {
        copyRune();  // a doubled quote is a plain one
      } else {
        stack_.pop_back();
      }
    } else if (here && r.code == U'\n' && startsWith(i_ + 1, "\"@")) {
      copy(3);
      stack_.pop_back();
    } else if (r.code == U'$' && startsWith(i_ + 1, "(")) {
      copy(2);
      stack_.push_back({Frame::Paren, 1});
      wordStart_ = true;
    } else if (r.code == U'$') {
      copy(1);
      dollar_flag = true;
    } else {
      copyRune();
    }
  }

  void single() {
    while (i_ < text_.size()) {
      if (atPlaceholder(i_)) {
        placeholder(Place::Single);
        continue;
      }
      text::Rune r = rune(i_);
      copyRune();
      if (!isPsSingleQuote(r)) continue;
      // One quote is already copied; a second directly after it means the string goes on,
      // otherwise it has ended.
      if (i_ < text_.size() && isPsSingleQuote(rune(i_))) {
        copyRune();  // a doubled quote is a plain one
        continue;
      }
      return;
    }
  }

  void hereSingle() {
    while (i_ < text_.size()) {
      if (atPlaceholder(i_)) {
        placeholder(Place::HereSingle);
        continue;
      }
      // The closing mark counts only straight after a line feed, so '@ in the middle of a line
      // stays text.
      if (text_[i_] == '\n' && i_ + 1 < text_.size() && isPsSingleQuote(rune(i_ + 1)) &&
          startsWith(i_ + 1 + rune(i_ + 1).size, "@")) {
        copy(1);
        copyRune();
        copy(1);
        return;
      }
      copy(1);
    }
  }

  // A line comment (end empty) or a <# ... #> block; a parameter there stays a quoted string.
  void comment(std::string_view end) {
    while (i_ < text_.size()) {
      // The line break is left in place for stepOutside to copy.
      if (end.empty() && (text_[i_] == '\n' || text_[i_] == '\r')) return;
      if (!end.empty() && startsWith(i_, end)) {
        copy(end.size());
        return;
      }
      if (atPlaceholder(i_)) {
        out_ += psSingleQuoted(param_);
        i_ += kParamsPlaceholder.size();
      } else {
        copy(1);
      }
    }
  }

  // Views of the caller's strings, which must outlive the writer.
  std::string_view text_;
  std::string_view param_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<Open> stack_;
  // True at first, so a '#' opening the whole text starts a comment.
  bool wordStart_ = true;
  // True when the last step copied a lone '$', which is then the last character of out_;
  // placeholder() relies on that to put a backtick before it.
  bool afterDollar_ = false;
  bool pendingEscape_ = false;
};

}  // namespace

std::string substitutePowerShell(std::string_view text, std::string_view param) {
  return PsWriter(text, param).run();
}

}  // namespace quobex::runner::quoting
