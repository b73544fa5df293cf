#include "runner/param_quoting_writers.h"

#include <vector>

#include "base/text.h"
#include "runner/param_quoting.h"

namespace quobex::runner {

namespace quoting {

namespace {

// sh: inside "..." a backslash escapes only these.
constexpr std::string_view kShDoubleSpecial = "$`\"\\";

std::string ShDoubleEscaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (IsOneOf(c, kShDoubleSpecial)) out += '\\';
    out += c;
  }
  return out;
}

std::string ShInsideSingle(std::string_view v) {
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

// Reads an sh text front to back, tracking the quoting context, and writes it out with each
// placeholder replaced. Followed: quotes, backslashes, comments, $'...', $(...), ${...},
// `...` (whose body the shell reads again as a command) and here-documents; anything else is
// read as plain outside-quotes text.
class ShWriter {
 public:
  ShWriter(std::string_view text, std::string_view param) : text_(text), param_(param) {}

  std::string run() {
    stack_.push_back({Frame::Outside});
    while (i_ < text_.size()) {
      Frame f = stack_.back().frame;
      bool here = f == Frame::HereBody || f == Frame::HereRaw;
      if (here && (i_ == 0 || text_[i_ - 1] == '\n') && hereDocumentEnds()) continue;
      if (atPlaceholder(i_)) {
        placeholder(f == Frame::HereRaw    ? Place::HereRaw
                    : f == Frame::HereBody ? Place::HereBody
                    : frameIsDouble()      ? Place::Double
                                           : Place::Outside);
        continue;
      }
      bool dollar = false;
      if (f == Frame::HereRaw) {
        copy();
      } else if (here || frameIsDouble()) {
        stepDouble(dollar, here);
      } else {
        stepOutside(dollar);
      }
      afterDollar_ = dollar;
    }
    return std::move(out_);
  }

 private:
  // HereBody: a here-document's lines, expanded; HereRaw: one whose delimiter was quoted.
  enum class Frame { Outside, Paren, Brace, Double, BraceInDouble, HereBody, HereRaw };
  enum class Place { Outside, Single, DollarSingle, Double, HereBody, HereRaw };
  struct Open {
    Frame frame;
    int depth = 0;
    std::string delimiter = {};  // here-documents only
    bool stripTabs = false;      // <<-
  };

  bool atPlaceholder(std::size_t at) const { return text_.substr(at).starts_with(kParamsPlaceholder); }
  bool frameIsDouble() const {
    Frame f = stack_.back().frame;
    return f == Frame::Double || f == Frame::BraceInDouble;
  }

  void placeholder(Place place) {
    // The text's own backslash right before the placeholder would escape the first character
    // written here; a second backslash turns it into a plain one instead.
    std::string prefix = pendingEscape_ ? "\\" : "";
    // The text's own $ right before would join what is written here ($'...', $(, ${, $x):
    // escaped, it stays a plain $.
    if (afterDollar_ && (place == Place::Outside || place == Place::Double || place == Place::HereBody)) {
      out_.insert(out_.size() - 1, "\\");
    }
    switch (place) {
      case Place::Outside:
        out_ += prefix + shSingleQuoted(param_);
        break;
      case Place::Single:
        out_ += ShInsideSingle(param_);
        break;
      case Place::DollarSingle:
        // Shells with $'...' read backslash escapes in it, others do not: close the string,
        // write a plain single-quoted word and open $'...' again, safe in both readings (a
        // shell without $'...' shows the $ signs).
        out_ += prefix + "'" + shSingleQuoted(param_) + "$'";
        break;
      case Place::Double:
        out_ += prefix + ShDoubleEscaped(param_);
        break;
      case Place::HereBody:
        // As inside "...", except that a backslash before " would stay in the text.
        out_ += prefix;
        for (char c : param_) {
          if (c != '"' && IsOneOf(c, kShDoubleSpecial)) out_ += '\\';
          out_ += c;
        }
        break;
      case Place::HereRaw:
        out_ += param_;  // nothing is special there, and the parameter has no line end
        break;
    }
    i_ += kParamsPlaceholder.size();
    pendingEscape_ = false;
    afterDollar_ = false;
    wordStart_ = false;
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

  // After a $: $( and ${ open a nested part; anything else leaves a plain $.
  void dollar(bool& dollar_flag) {
    copy();
    if (i_ < text_.size() && !atPlaceholder(i_)) {
      if (text_[i_] == '(') {
        copy();
        stack_.push_back({Frame::Paren, 1});
        wordStart_ = true;
        return;
      }
      if (text_[i_] == '{') {
        copy();
        bool quoted = frameIsDouble() || stack_.back().frame == Frame::HereBody;
        stack_.push_back({quoted ? Frame::BraceInDouble : Frame::Brace});
        return;
      }
    }
    dollar_flag = true;
  }

  void stepOutside(bool& dollar_flag) {
    Open& top = stack_.back();
    char c = text_[i_];
    bool word_start = false;
    switch (c) {
      case '\\':
        if (i_ + 1 < text_.size() && text_[i_ + 1] == '\n') {
          copy(2);  // a line continuation joins the lines and starts no word
          return;
        }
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
        word_start = stack_.size() > open && stack_.back().frame == Frame::Paren;  // $( starts a command
        break;
      }
      case '#':
        if (wordStart_ && top.frame != Frame::Brace) {
          comment();
          word_start = true;
        } else {
          copy();
        }
        break;
      case '(':
        copy();
        if (top.frame == Frame::Paren) ++top.depth;
        word_start = top.frame != Frame::Brace;
        break;
      case ')':
        copy();
        if (top.frame == Frame::Paren && --top.depth == 0) stack_.pop_back();
        word_start = true;
        break;
      case '}':
        copy();
        if (top.frame == Frame::Brace) stack_.pop_back();
        break;
      case '<':
        if (top.frame != Frame::Brace && startsWith("<<") && !startsWith("<<<")) {
          hereDocumentOperator();
        } else {
          copy();
        }
        word_start = true;
        break;
      case '\n':
        copy();
        word_start = true;
        // The here-documents of the line just ended follow it, in order.
        for (auto it = pendingHere_.rbegin(); it != pendingHere_.rend(); ++it)
          stack_.push_back(std::move(*it));
        pendingHere_.clear();
        break;
      default:
        copy();
        word_start = top.frame != Frame::Brace && (IsOneOf(c, " \t\n;&|<>"));
        break;
    }
    wordStart_ = word_start;
  }

  // Inside "..." or ${...} in it, or (here) a here-document's expanded lines, where " is plain.
  void stepDouble(bool& dollar_flag, bool here) {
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
        } else if (i_ + 1 < text_.size() && IsOneOf(text_[i_ + 1], here ? "$`\\\n" : "$`\"\\\n")) {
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
      default:
        copy();
        break;
    }
  }

  bool startsWith(std::string_view s) const { return text_.substr(i_).starts_with(s); }

  // << or <<-: the delimiter word is read ahead (quote removal; any quoting makes the body
  // literal); the word itself is then read as ordinary text.
  void hereDocumentOperator() {
    bool strip = startsWith("<<-");
    copy(strip ? 3 : 2);
    Open doc{Frame::HereBody, 0, "", strip};
    std::size_t j = i_;
    while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
    bool any = false;
    while (j < text_.size() && !IsOneOf(text_[j], " \t\n;&|<>()")) {
      char c = text_[j];
      any = true;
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
    if (any) pendingHere_.push_back(std::move(doc));
  }

  // At the start of a here-document line: the delimiter line ends it.
  bool hereDocumentEnds() {
    const Open& doc = stack_.back();
    std::size_t eol = text_.find('\n', i_);
    std::string_view line =
        text_.substr(i_, eol == std::string_view::npos ? std::string_view::npos : eol - i_);
    std::size_t tabs = 0;
    if (doc.stripTabs) {
      while (tabs < line.size() && line[tabs] == '\t') ++tabs;
    }
    if (line.substr(tabs) != doc.delimiter) return false;
    copy(line.size() + (eol == std::string_view::npos ? 0 : 1));
    stack_.pop_back();
    return true;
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

  // Up to the end of the line; a parameter there stays a quoted word of the comment.
  void comment() {
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (atPlaceholder(i_)) {
        out_ += shSingleQuoted(param_);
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
    auto special = [&](char c) { return IsOneOf(c, "$`\\") || (in_double && c == '"'); };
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
      out_ += '`';
      for (char c : ShWriter(body, param_).run()) {
        if (special(c)) out_ += '\\';
        out_ += c;
      }
      if (closed) out_ += '`';
    }
    i_ = end;
  }

  std::string_view text_;
  std::string_view param_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<Open> stack_;
  std::vector<Open> pendingHere_;  // here-documents whose body starts after this line
  bool wordStart_ = true;
  bool afterDollar_ = false;
  bool pendingEscape_ = false;
};

}  // namespace

std::string substituteSh(std::string_view text, std::string_view param) { return ShWriter(text, param).run(); }

}  // namespace quoting

std::string shSingleQuoted(std::string_view s) { return "'" + quoting::ShInsideSingle(s) + "'"; }

}  // namespace quobex::runner
