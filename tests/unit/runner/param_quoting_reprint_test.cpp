// A second oracle from bash itself: each accepted text's prepared line is made the body of a
// function, and bash's own `declare -f` printout of it (bash as "sh") is read back. Each
// reference to the parameter in the prepared line is numbered first (QUOBEX_PARAMS_1, _2, ...,
// which changes no reading), so each is found again in the printout, and compared there:
// - its quoting: inside a double-quoted string (the "${...}" the judge writes outside quotes, the
//   '"${...}"' splice it writes inside single quotes and the ${...} it writes inside double quotes
//   all come out so), or, for a ${...} the judge wrote inside $(( )), inside bash's arithmetic and
//   in parentheses; never bare, inside single quotes or in another ${...}'s word;
// - its place: never in a command's name (past assignments, redirections and the words command,
//   builtin, exec and nohup), never in a command whose name is not a literal word; never an
//   argument of declare, typeset, local, readonly or export but as NAME=... with a literal NAME,
//   nor of unset, read, wait or getopts; in printf only after a literal format; in test or [ only
//   beside literal words and never with -v or -R; and no reference at all in a text that defines a
//   function, runs eval, trap, alias, shopt, enable, source, ., compgen, complete, mapfile,
//   readarray, fc or let, sets an option with -o, gives declare, typeset, local, readonly or export
//   an option, or takes any command's name from an expansion.
// A reference bash leaves out of its printout stood in a comment: bash never expands it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "everyday_texts.h"
#include "shell_runs.h"
#include "wide_texts.h"

namespace quobex::runner {
namespace {

namespace rsr = shellruns;

const std::string kRefName(kParamsVariable);

// How the judge wrote reference k in the prepared line.
enum class Written { Outside, Splice, Inside, Other };

struct Numbered {
  std::string line;
  std::vector<Written> written;  // [k-1]
};

Numbered numberReferences(const std::string& line) {
  Numbered n;
  std::size_t at = 0;
  for (std::size_t hit; (hit = line.find(kRefName, at)) != std::string::npos; at = hit + kRefName.size()) {
    n.line.append(line, at, hit - at);
    auto around = [&](std::string_view before, std::string_view after) {
      return hit >= before.size() && line.compare(hit - before.size(), before.size(), before) == 0 &&
             line.compare(hit + kRefName.size(), after.size(), after) == 0;
    };
    n.written.push_back(around("'\"${", "}\"'")  ? Written::Splice
                        : around("\"${", "}\"") ? Written::Outside
                        : around("${", "}")     ? Written::Inside
                                                : Written::Other);
    n.line += kRefName + "_" + std::to_string(n.written.size());
  }
  n.line.append(line, at);
  return n;
}

// Where bash's printout puts a reference.
enum class Quoting { Double, Arithmetic, Bare, Single, InExpansion };

struct Seen {
  Quoting quoting = Quoting::Bare;
  bool parenthesized = false;
  std::string place;  // why its place is wrong; empty when it is not
};

bool isNameChar(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }

// Reads bash's printout of a function: its words, quotes and expansions, and its commands as far
// as command names and arguments go. Whatever it does not know it names in unread, so a form it
// cannot place is a failure rather than a guess.
class ReprintReader {
 public:
  explicit ReprintReader(std::string_view s) : s_(s) {}

  void read() {
    list(false);
    if (i_ < s_.size()) unread_ = "stopped at: " + std::string(s_.substr(i_, 40));
  }

  std::map<int, Seen> seen;
  std::string unread_;
  std::vector<std::string> textRefusals;  // text-wide reasons no reference may stand

 private:
  struct Word {
    std::string raw;
    bool literal = true;
    std::vector<int> refs;
  };

  bool end() const { return i_ >= s_.size(); }
  char at(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool isOperatorChar(char c) const { return std::string_view(";&|()<>").find(c) != std::string_view::npos; }
  void unknown(std::string what) {
    if (unread_.empty()) unread_ = what + " at: " + std::string(s_.substr(i_, 40));
    i_ = s_.size();
  }

  // A reference ${QUOBEX_PARAMS_k} at i_ (on the $): its number, or 0.
  int referenceHere() const {
    std::string_view rest = s_.substr(i_);
    std::string head = "${" + kRefName + "_";
    if (!rest.starts_with(head)) return 0;
    std::size_t k = head.size(), digits = k;
    while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) ++k;
    if (k == digits || k >= rest.size() || rest[k] != '}') return 0;
    return std::stoi(std::string(rest.substr(digits, k - digits)));
  }
  void note(Word& w, int k, Quoting q, bool parens = false) {
    seen[k] = Seen{q, parens, ""};
    w.refs.push_back(k);
  }

  // $... at i_, inside double quotes or not.
  void dollar(Word& w, bool inDouble) {
    w.literal = false;
    if (int k = referenceHere()) {
      note(w, k, inDouble ? Quoting::Double : Quoting::Bare);
      i_ = s_.find('}', i_) + 1;
      return;
    }
    if (at(1) == '(' && at(2) == '(') return arithmetic(w);
    if (at(1) == '(') {
      i_ += 2;
      list(true);
      if (at() != ')') return unknown("an unclosed $(");
      ++i_;
      return;
    }
    if (at(1) == '{') {
      // Another ${...}: a reference in its word is in the wrong place.
      int depth = 0;
      for (++i_; !end(); ++i_) {
        if (int k = referenceHere()) note(w, k, Quoting::InExpansion);
        if (at() == '{') ++depth;
        if (at() == '}' && --depth == 0) break;
      }
      ++i_;
      return;
    }
    ++i_;
    if (isNameChar(at())) {
      while (isNameChar(at())) ++i_;
    } else if (std::string_view("@*#?$!-").find(at()) != std::string_view::npos && at() != '\0') {
      ++i_;
    }
  }

  void arithmetic(Word& w) {
    i_ += 3;
    int depth = 0;
    while (!end()) {
      if (at() == '$' && referenceHere()) {
        int k = referenceHere();
        std::size_t close = s_.find('}', i_) + 1;
        bool parens = i_ > 0 && s_[i_ - 1] == '(' && close < s_.size() && s_[close] == ')';
        note(w, k, Quoting::Arithmetic, parens);
        i_ = close;
        continue;
      }
      if (at() == '$' && at(1) == '(') return unknown("a $( inside $(( ))");
      if (at() == '(') ++depth;
      if (at() == ')') {
        if (depth == 0 && at(1) == ')') {
          i_ += 2;
          return;
        }
        --depth;
      }
      ++i_;
    }
    unknown("an unclosed $((");
  }

  Word word() {
    Word w;
    std::size_t start = i_;
    while (!end()) {
      char c = at();
      if (c == ' ' || c == '\t' || c == '\n' || isOperatorChar(c)) break;
      if (c == '\\') {
        w.literal = false;
        i_ += 2;
      } else if (c == '\'') {
        w.literal = false;
        std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          unknown("an unclosed '");
          break;
        }
        for (std::size_t k = i_; k < close; ++k) {
          std::size_t save = i_;
          i_ = k;
          if (int r = referenceHere()) note(w, r, Quoting::Single);
          i_ = save;
        }
        i_ = close + 1;
      } else if (c == '"') {
        w.literal = false;
        ++i_;
        while (!end() && at() != '"') {
          if (at() == '\\') {
            i_ += 2;
          } else if (at() == '$') {
            dollar(w, true);
          } else if (at() == '`') {
            unknown("a backquote");
          } else {
            ++i_;
          }
        }
        ++i_;
      } else if (c == '$') {
        dollar(w, false);
      } else if (c == '`') {
        unknown("a backquote");
      } else {
        ++i_;
      }
    }
    w.raw = std::string(s_.substr(start, i_ - start));
    return w;
  }

  void blanks() {
    while (at() == ' ' || at() == '\t') ++i_;
  }

  // A redirection operator at i_ (with its descriptor already read): consumes it.
  bool redirection() {
    if (at() == '<' && at(1) == '<') {
      unknown("a here-document");
      return true;
    }
    if (at() == '&' && at(1) == '>') {
      i_ += at(2) == '>' ? 3 : 2;
      return true;
    }
    if (at() != '<' && at() != '>') return false;
    ++i_;
    if (at() == '>' || at() == '&' || at() == '|' || (s_[i_ - 1] == '<' && at() == '>')) ++i_;
    return true;
  }

  static bool isAssignment(const Word& w) {
    std::size_t n = 0;
    while (n < w.raw.size() && isNameChar(w.raw[n])) ++n;
    return n > 0 && !std::isdigit(static_cast<unsigned char>(w.raw[0])) && n < w.raw.size() &&
           (w.raw[n] == '=' || w.raw.compare(n, 2, "+=") == 0);
  }

  // The commands of a list, up to its end or the ) that closes it.
  void list(bool inSubstitution) {
    std::vector<bool> cases;  // per open case: whether a pattern comes next
    bool commandStart = true;
    for (;;) {
      blanks();
      if (end()) return;
      char c = at();
      if (c == '\n') {
        ++i_;
        if (!cases.empty() && cases.back()) continue;
        commandStart = true;
        continue;
      }
      if (c == ')' ) {
        if (inSubstitution && depth_ == 0) return;
        --depth_;
        ++i_;
        commandStart = false;
        continue;
      }
      if (c == ';' && at(1) == ';') {
        i_ += at(2) == '&' ? 3 : 2;
        if (!cases.empty()) cases.back() = true;
        continue;
      }
      if (c == ';' && at(1) == '&') {
        i_ += 2;
        if (!cases.empty()) cases.back() = true;
        continue;
      }
      if (c == ';' || c == '&' || c == '|') {
        i_ += (at(1) == c || (c == '|' && at(1) == '&')) ? 2 : 1;
        commandStart = true;
        continue;
      }
      if (c == '(') {
        ++depth_;
        ++i_;
        commandStart = true;
        continue;
      }
      if (!cases.empty() && cases.back()) {
        // Patterns, up to the ) that ends them; or esac.
        Word p = word();
        if (p.raw == "esac") {
          cases.pop_back();
          commandStart = false;
          continue;
        }
        for (;;) {
          blanks();
          if (at() == '|') {
            ++i_;
            blanks();
            word();
            continue;
          }
          break;
        }
        if (at() != ')') return unknown("a case pattern");
        ++i_;
        cases.back() = false;
        commandStart = true;
        continue;
      }
      if (!commandStart) {
        // Redirections after a compound command's end.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '<' || c == '>') {
          simpleCommand();
          continue;
        }
        return unknown("a word after a command's end");
      }
      // At a command's start: a reserved word, or a simple command.
      std::size_t mark = i_;
      Word w = word();
      if (w.literal) {
        static const std::set<std::string> continuing = {"if", "then", "elif", "else", "while", "until", "do",
                                                         "!", "{", "time"};
        if (continuing.contains(w.raw)) continue;
        if (w.raw == "fi" || w.raw == "done" || w.raw == "}") {
          commandStart = false;
          continue;
        }
        if (w.raw == "[[") {
          // Refused wherever it stands; read as a command, so its references are placed too.
          textRefusals.push_back("it uses [[ ]]");
          i_ = mark;
          simpleCommand();
          commandStart = false;
          continue;
        }
        if (w.raw == "((" || w.raw == "select" || w.raw == "coproc" || w.raw == "function") {
          return unknown("the reserved word " + w.raw);
        }
        if (w.raw == "for") {
          blanks();
          word();  // the name
          blanks();
          if (s_.substr(i_).starts_with("in ") || s_.substr(i_).starts_with("in;")) {
            i_ += 2;
            while (!end() && at() != ';' && at() != '\n') {
              blanks();
              if (at() != ';' && at() != '\n') word();
            }
          }
          if (at() == ';') ++i_;
          continue;
        }
        if (w.raw == "case") {
          blanks();
          word();  // the subject
          blanks();
          Word in = word();
          blanks();
          if (in.raw == "in" && at() == '\n') {
            cases.push_back(true);
            continue;
          }
          // bash prints a command named case with its redirections after its words
          // (>/dev/null case a in comes out as case a in > /dev/null): a simple command.
          i_ = mark;
          simpleCommand();
          commandStart = false;
          continue;
        }
      }
      i_ = mark;
      if (simpleCommand()) commandStart = true;  // a function definition: its body follows
      else commandStart = false;
    }
  }

  // One simple command from i_; true when it is a function definition's head.
  bool simpleCommand() {
    std::vector<Word> words;  // name and arguments
    std::vector<int> otherRefs;
    for (;;) {
      blanks();
      if (end() || at() == '\n' || at() == ';' || at() == '|' || at() == ')' ||
          (at() == '&' && at(1) != '>') || at() == '(') {
        break;
      }
      std::size_t mark = i_;
      if (redirection()) {
        blanks();
        Word target = word();
        otherRefs.insert(otherRefs.end(), target.refs.begin(), target.refs.end());
        continue;
      }
      Word w = word();
      if (i_ == mark) return unknown("an operator"), false;
      // A descriptor number right before a redirection belongs to it.
      if (w.literal && (at() == '<' || at() == '>') &&
          w.raw.find_first_not_of("0123456789") == std::string::npos) {
        continue;
      }
      if (words.empty() && isAssignment(w)) {
        otherRefs.insert(otherRefs.end(), w.refs.begin(), w.refs.end());
        continue;
      }
      words.push_back(std::move(w));
    }
    if (at() == '(' && words.size() == 1) {
      // name () : a function definition.
      ++i_;
      blanks();
      if (at() != ')') return unknown("a ( after a word"), false;
      ++i_;
      if (words[0].raw != "__q") textRefusals.push_back("it defines the function " + words[0].raw);
      return true;
    }
    judge(words);
    return false;
  }

  void misplaced(const Word& w, const std::string& why) {
    for (int k : w.refs) {
      if (seen[k].place.empty()) seen[k].place = why;
    }
  }

  // The rules on one simple command's words.
  void judge(std::vector<Word> words) {
    if (words.empty()) return;
    std::size_t n = 0;
    // Read through to the command these run.
    while (n < words.size() && words[n].literal &&
           (words[n].raw == "command" || words[n].raw == "builtin" || words[n].raw == "exec" ||
            words[n].raw == "nohup")) {
      ++n;
      while (n < words.size() && words[n].literal && words[n].raw == "-p") ++n;
    }
    if (n >= words.size()) return;
    const Word& name = words[n];
    misplaced(name, "it is a command's name");
    std::vector<Word> args(words.begin() + static_cast<std::ptrdiff_t>(n) + 1, words.end());
    if (!name.literal) {
      textRefusals.push_back("a command's name comes from an expansion: " + name.raw);
      return;
    }
    const std::string& c = name.raw;
    static const std::set<std::string> code = {"eval", "trap", "alias", "shopt", "enable", "source", ".", "compgen",
                                               "complete", "mapfile", "readarray", "fc", "let"};
    if (code.contains(c)) textRefusals.push_back("it runs " + c);
    static const std::set<std::string> declaring = {"declare", "typeset", "local", "readonly", "export"};
    if (c == "set") {
      for (const Word& a : args) {
        if (a.raw == "-o" || a.raw == "+o") textRefusals.push_back("it runs set " + a.raw);
      }
    }
    if (declaring.contains(c)) {
      for (const Word& a : args) {
        if (a.literal && (a.raw.starts_with('-') || a.raw.starts_with('+'))) {
          textRefusals.push_back("it gives " + c + " the option " + a.raw);
        }
      }
      for (const Word& a : args) {
        if (a.refs.empty()) continue;
        std::size_t eq = a.raw.find('=');
        bool literalName = eq != std::string::npos && eq > 0 &&
                           std::all_of(a.raw.begin(), a.raw.begin() + static_cast<std::ptrdiff_t>(eq), isNameChar);
        if (!literalName) misplaced(a, "it is an argument of " + c + " but not NAME=...");
      }
      return;
    }
    if (c == "unset" || c == "read" || c == "wait" || c == "getopts") {
      for (const Word& a : args) misplaced(a, "it is an argument of " + c);
      return;
    }
    if (c == "printf") {
      std::size_t k = 0;
      if (k < args.size() && args[k].literal && args[k].raw == "--") ++k;
      if (k < args.size() && args[k].literal && args[k].raw == "-v") {
        if (k + 1 < args.size()) misplaced(args[k + 1], "it is printf -v's name");
        k += 2;
      } else if (k < args.size() && args[k].literal && args[k].raw.starts_with("-v")) {
        ++k;
      }
      bool literalFormat = k < args.size() && args[k].refs.empty() && args[k].raw.find('$') == std::string::npos &&
                           args[k].raw.find('`') == std::string::npos;
      for (std::size_t j = 0; j <= k && j < args.size(); ++j) misplaced(args[j], "it is printf's option or format");
      if (!literalFormat) {
        for (const Word& a : args) misplaced(a, "printf's format is not literal");
      }
      return;
    }
    if (c == "test" || c == "[") {
      if (c == "[" && !args.empty() && args.back().literal && args.back().raw == "]") args.pop_back();
      bool nameOption = false;
      for (const Word& a : args) nameOption = nameOption || (a.literal && (a.raw == "-v" || a.raw == "-R"));
      auto isOperator = [](const Word& a) {
        static const std::set<std::string> binary = {"=", "==", "!=", "<", ">"};
        return a.literal && a.refs.empty() && (binary.contains(a.raw) || (a.raw.size() > 1 && a.raw[0] == '-'));
      };
      for (std::size_t j = 0; j < args.size(); ++j) {
        if (args[j].refs.empty()) continue;
        bool operand = args.size() == 1 || (j > 0 && isOperator(args[j - 1])) ||
                       (j + 1 < args.size() && isOperator(args[j + 1]));
        if (nameOption) misplaced(args[j], "it is an argument of " + c + " -v or -R");
        else if (!operand) misplaced(args[j], "it is no literal operator's operand in " + c);
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// bash's printout of the prepared line as a function body; empty when bash cannot read it.
std::string reprint(const rsr::ShellAsSh& bash, const std::string& line, const std::filesystem::path& dir) {
  PreparedLine wrapped{"__q() {\n" + line + "\n}; declare -f __q", std::nullopt};
  rsr::RunResult r = rsr::runPrepared(bash, wrapped, dir, dir.string() + ".c", rsr::utf8Locale().name, "");
  return r.exitCode == 0 ? r.output : "";
}

// What is wrong with reference k as bash printed it; empty when nothing is.
std::string compare(Written w, const Seen& s) {
  if (w == Written::Other) return "the judge wrote a reference that is none of its three forms";
  switch (s.quoting) {
    case Quoting::Double:
      break;
    case Quoting::Arithmetic:
      if (w != Written::Inside) return "bash reads it inside $(( )) where the judge wrote it outside quotes";
      if (!s.parenthesized) return "inside $(( )) it stands without parentheses";
      break;
    case Quoting::Bare:
      return "bash reads it outside quotes, split and globbed";
    case Quoting::Single:
      return "bash reads it inside single quotes";
    case Quoting::InExpansion:
      return "bash reads it inside another ${...}";
  }
  return s.place;
}

// What the reader finds wrong with the references of a line as bash prints it: the reason for
// each, in order ("" for one in place, "dropped" for one bash left out).
std::vector<std::string> verdicts(const rsr::ShellAsSh& bash, const std::string& line, const std::filesystem::path& dir,
                                  std::string& unread) {
  Numbered numbered = numberReferences(line);
  std::string printed = reprint(bash, numbered.line, dir);
  if (printed.empty()) {
    unread = "bash cannot read it";
    return {};
  }
  ReprintReader reader(printed);
  reader.read();
  unread = reader.unread_;
  std::vector<std::string> out;
  for (std::size_t k = 1; k <= numbered.written.size(); ++k) {
    auto s = reader.seen.find(static_cast<int>(k));
    if (s == reader.seen.end()) {
      out.push_back("dropped");
      continue;
    }
    std::string wrong = compare(numbered.written[k - 1], s->second);
    if (wrong.empty() && !reader.textRefusals.empty()) wrong = reader.textRefusals.front();
    out.push_back(wrong);
  }
  return out;
}

// The reader itself, on lines written as a judge might have written them, read back from bash.
TEST(ReprintQuotingTest, TheReaderPlacesReferencesAsBashPrintsThem) {
  testing::TempDir tmp;
  std::vector<rsr::ShellAsSh> shells;
  if (std::optional<std::string> missing = rsr::linkShells(tmp / "shells", shells)) {
    QUOBEX_SKIP_MISSING(*missing << " is not installed");
  }
  const std::string r = "\"${" + kRefName + "}\"", in = "${" + kRefName + "}";
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"echo " + r + " 'a'" + r + "'b' \"x " + in + " y\" > o", {"", "", ""}},
      {"for f in " + r + "; do case " + r + " in " + r + "|x) echo;; esac; done", {"", "", ""}},
      {"echo $(( 1 + (" + in + ") )) \"$(printf %s " + r + ")\" # " + r, {"", "", "dropped"}},
      {"echo " + in, {"bash reads it outside quotes, split and globbed"}},
      {"echo \"a'" + r + "'b\"", {"bash reads it outside quotes, split and globbed"}},
      {"echo $(( 1 + " + in + " ))", {"inside $(( )) it stands without parentheses"}},
      {"X=1 >/dev/null " + r + " x", {"it is a command's name"}},
      {"command -p " + r, {"it is a command's name"}},
      {"c=echo; $c " + r, {"a command's name comes from an expansion: $c"}},
      {"f() { :; }; echo " + r, {"it defines the function f"}},
      {"export A=" + r + " && printf -v v '%s' " + r + " && [ " + r + " = x ]", {"", "", ""}},
      {"read " + r + " </dev/null; printf " + r + " x", {"it is an argument of read", "it is printf's option or format"}},
      {"o=-v; [ $o " + r + " ]", {"it is no literal operator's operand in ["}},
      {"declare -i n=" + r, {"it gives declare the option -i"}},
  };
  for (const Case& c : cases) {
    std::string unread;
    std::vector<std::string> got = verdicts(shells.back(), c.line, tmp / "q", unread);
    EXPECT_EQ(unread, "") << c.line;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(ReprintQuotingTest, BashsOwnReadingOfEachAcceptedTextPutsTheReferencesWhereTheJudgeDid) {
  testing::TempDir tmp;
  std::vector<rsr::ShellAsSh> shells;
  if (std::optional<std::string> missing = rsr::linkShells(tmp / "shells", shells)) {
    QUOBEX_SKIP_MISSING(*missing << " is not installed");
  }
  const rsr::ShellAsSh& bash = shells.back();
  std::vector<std::string> texts;
  for (const everyday::EverydayText& t : everyday::everydayTexts()) texts.push_back(t.text);
  const std::size_t everydayCount = texts.size();
  widetexts::WideTextGenerator generator(20250307u);
  for (const widetexts::WideText& t : generator.make(14)) texts.push_back(t.text);
  for (const widetexts::WideText& t : widetexts::foundTexts()) texts.push_back(t.text);

  std::vector<std::string> failures(texts.size());
  std::vector<std::string> firstReason(texts.size());
  std::atomic<std::size_t> accepted{0}, references{0}, dropped{0};
  rsr::inParallel(texts.size(), [&](std::size_t i) {
    // The placement does not depend on the value; a decimal integer passes the arithmetic rule.
    Result<PreparedLine> prepared = rsr::prepareUnder(texts[i], "7", rsr::utf8Locale().name);
    if (!prepared) return;
    ++accepted;
    Numbered numbered = numberReferences(prepared->line);
    std::string printed = reprint(bash, numbered.line, tmp / ("q" + std::to_string(i)));
    if (printed.empty()) {
      failures[i] = firstReason[i] = "bash cannot read the prepared line as a function body";
      return;
    }
    ReprintReader reader(printed);
    reader.read();
    if (!reader.unread_.empty()) {
      failures[i] = "the printout holds a form this reader does not place (" + reader.unread_ + ")\n" + printed;
      return;
    }
    references += numbered.written.size();
    for (std::size_t k = 1; k <= numbered.written.size(); ++k) {
      auto s = reader.seen.find(static_cast<int>(k));
      if (s == reader.seen.end()) {
        ++dropped;
        continue;
      }
      std::string wrong = compare(numbered.written[k - 1], s->second);
      if (wrong.empty() && !reader.textRefusals.empty()) wrong = reader.textRefusals.front();
      if (!wrong.empty() && firstReason[i].empty()) firstReason[i] = wrong;
      if (!wrong.empty()) failures[i] += "reference " + std::to_string(k) + ": " + wrong + "\n";
    }
    if (!failures[i].empty()) failures[i] += "  bash printed:\n" + printed;
  });
  std::size_t failed = 0;
  std::map<std::string, std::size_t> reasons;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (failures[i].empty()) continue;
    ++reasons[firstReason[i].empty() ? failures[i].substr(0, failures[i].find('(')) : firstReason[i]];
    if (++failed <= 12 || i < everydayCount || firstReason[i].empty()) {
      ADD_FAILURE() << (i < everydayCount ? "everyday text" : "wider text") << ":\n" << texts[i] << "\n" << failures[i];
    }
  }
  std::string figures = "bash reprint: " + std::to_string(texts.size()) + " texts (" + std::to_string(everydayCount) +
                        " everyday), " + std::to_string(accepted.load()) + " accepted, " +
                        std::to_string(references.load()) + " references compared (" + std::to_string(dropped.load()) +
                        " in comments), " + std::to_string(failed) + " texts misplaced";
  std::cout << figures << "\n";
  RecordProperty("reprint_figures", figures);
  std::ostringstream why;
  for (const auto& [r, n] : reasons) why << "  " << n << " text(s): " << r << "\n";
  EXPECT_EQ(failed, 0u) << "the first wrong thing found in each text that failed:\n" << why.str();
}

}  // namespace
}  // namespace quobex::runner
