/*
 * Reads a token list by recursive descent into a tree of lists, and-or lists, pipelines and
 * commands, and can print such a tree as one line. A single index moves forward through the
 * tokens: each grammar method starts on the first token of its construct and leaves the index on
 * the first token after it, where its caller goes on. The text inside $( ) is read by a Parser of
 * its own and hangs on the command whose word held it. A syntax error throws, and parse turns that
 * into a failed Result.
 */
#include "runner/sh_syntax.h"

#include <array>

namespace quobex::runner::sh {

namespace {

// Ends the whole recursion from any depth, nested parsers for $( ) included; parse catches it.
struct Refused {
  std::string reason;
};

[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

// An operator outside this list, such as <<, is not taken as a redirection: it ends the simple
// command and is left for the caller to accept or refuse.
bool isRedirectOperator(std::string_view op) {
  for (std::string_view r : {"<", ">", ">>", "<&", ">&", "<>", ">|"}) {
    if (op == r) return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(const TokenList& tokens) : t_(tokens) {}

  List program() {
    List l = compoundList();
    // compoundList also stops at a closer such as ) or done. With no compound open nobody takes
    // it, so ls ) is refused here.
    if (cur().kind != TokenKind::End) unexpected();
    return l;
  }

 private:
  // Relies on the list ending with an End token: linebreak and compoundList stop there instead of
  // testing the index against the size.
  const Token& cur() const { return t_[i_]; }
  bool isOp(std::string_view op) const { return cur().kind == TokenKind::Operator && cur().op == op; }
  // Only compares the current token; the caller decides whether a reserved word can stand here.
  // simple does not ask, which is why echo done takes done as an argument.
  bool isReserved(std::string_view w) const {
    return cur().kind == TokenKind::Word && !cur().ioNumber && cur().word.plainIs(w);
  }
  void linebreak() {
    while (cur().kind == TokenKind::Newline) ++i_;
  }

  [[noreturn]] void unexpected() const {
    const Token& t = cur();
    if (t.kind == TokenKind::End) refuse("its text ends before a command is complete");
    std::string what = t.kind == TokenKind::Newline ? "line end"
                       : t.kind == TokenKind::Operator ? t.op
                                                       : t.word.raw.substr(0, 24);
    refuse("the shell cannot read it (an unexpected " + what + ")");
  }
  void expectReserved(std::string_view w, std::string_view inside) {
    if (isReserved(w)) {
      ++i_;
      return;
    }
    // Separates a text that stops too early from one with a wrong token: if a; then b gives "its
    // text ends inside an if".
    if (cur().kind == TokenKind::End) refuse("its text ends inside " + std::string(inside));
    unexpected();
  }
  void expectOp(std::string_view op, std::string_view inside) {
    if (isOp(op)) {
      ++i_;
      return;
    }
    if (cur().kind == TokenKind::End) refuse("its text ends inside " + std::string(inside));
    unexpected();
  }

  // Where a list ends: the text's end, a ) or ;;, or a reserved word that closes a compound.
  bool atListEnd() const {
    if (cur().kind == TokenKind::End || isOp(")") || isOp(";;")) return true;
    // The closer is not consumed, so the caller can check that it is its own. The question is put
    // only where a command could start: in { echo } the brace becomes an argument of echo, and the
    // text then ends inside the group.
    for (std::string_view w : {"then", "else", "elif", "fi", "do", "done", "esac", "}"}) {
      if (isReserved(w)) return true;
    }
    return false;
  }

  // An empty list is a normal result, as for the item in case x in a) ;; esac.
  List compoundList() {
    List l;
    linebreak();
    while (!atListEnd()) {
      l.items.push_back(andOr());
      // The tree does not keep which separator stood here, so a & b and a; b build the same list.
      if (isOp(";") || isOp("&")) {
        ++i_;
        linebreak();
      } else if (cur().kind == TokenKind::Newline) {
        linebreak();
      } else {
        break;
      }
    }
    return l;
  }

  // ops holds one entry fewer than pipelines: ops[p - 1] stands before pipeline p, and
  // describeList indexes it that way.
  AndOr andOr() {
    AndOr a;
    a.pipelines.push_back(pipeline());
    while (isOp("&&") || isOp("||")) {
      a.ops.push_back(cur().op);
      ++i_;
      linebreak();
      a.pipelines.push_back(pipeline());
    }
    return a;
  }

  Pipeline pipeline() {
    Pipeline p;
    // Looked for once and before time, so a second ! and the order time ! a both reach command,
    // which refuses them.
    if (isReserved("!")) {
      p.negated = true;
      ++i_;
    }
    // bash's reserved word; dash runs the program time, which runs the command after it too.
    if (isReserved("time")) {
      p.timed = true;
      ++i_;
      // Other options stay in the command's words, where the judge steps over them to find the
      // name that runs.
      if (isReserved("-p")) ++i_;
    }
    p.commands.push_back(command());
    while (isOp("|")) {
      ++i_;
      linebreak();
      p.commands.push_back(command());
    }
    return p;
  }

  Command command() {
    if (isOp("(")) {
      ++i_;
      Command c;
      c.kind = Command::Kind::Subshell;
      c.bodies.push_back(compoundList());
      expectOp(")", "a ( ) subshell");
      redirects(c);
      return c;
    }
    // A quoted 'if' is not plain and so falls through to simple as an ordinary command name.
    if (cur().kind == TokenKind::Word && !cur().ioNumber && cur().word.plain()) {
      const std::string w = cur().word.literal;
      if (w == "{") {
        ++i_;
        Command c;
        c.kind = Command::Kind::Group;
        c.bodies.push_back(compoundList());
        expectReserved("}", "a { } group");
        redirects(c);
        return c;
      }
      if (w == "if") return ifCommand();
      if (w == "while") return loop(Command::Kind::While, "a while loop");
      if (w == "until") return loop(Command::Kind::Until, "an until loop");
      if (w == "for") return forCommand();
      if (w == "case") return caseCommand();
      if (w == "[[") refuse("it uses [[ ]]");
      if (w == "function") refuse("it defines a function");
      if (w == "select" || w == "coproc") refuse("it uses " + w + ", which dash does not read");
      // Reached where no list end was looked for, as after an operator: a && done is refused here.
      // The word in is not listed, so it can be a command name.
      for (std::string_view r : {"then", "else", "elif", "fi", "do", "done", "esac", "}", "!"}) {
        if (w == r) unexpected();
      }
    }
    return simple();
  }

  Command ifCommand() {
    ++i_;
    Command c;
    c.kind = Command::Kind::If;
    c.bodies.push_back(compoundList());
    expectReserved("then", "an if");
    c.bodies.push_back(compoundList());
    while (isReserved("elif")) {
      ++i_;
      c.bodies.push_back(compoundList());
      expectReserved("then", "an if");
      c.bodies.push_back(compoundList());
    }
    if (isReserved("else")) {
      ++i_;
      c.bodies.push_back(compoundList());
    }
    expectReserved("fi", "an if");
    redirects(c);
    return c;
  }

  Command loop(Command::Kind kind, std::string_view inside) {
    ++i_;
    Command c;
    c.kind = kind;
    c.bodies.push_back(compoundList());
    expectReserved("do", inside);
    c.bodies.push_back(compoundList());
    expectReserved("done", inside);
    redirects(c);
    return c;
  }

  Command forCommand() {
    ++i_;
    Command c;
    c.kind = Command::Kind::For;
    // The name must be plain text, since the judge compares subject.literal with the special
    // variables.
    if (cur().kind != TokenKind::Word || !cur().word.plain() || !isName(cur().word.literal)) unexpected();
    c.subject = cur().word;
    ++i_;
    // Without in, the shell loops over the positional parameters; items then stays empty, just as
    // for an empty list after in.
    if (isOp(";")) {
      ++i_;
      linebreak();
    } else {
      linebreak();
      if (isReserved("in")) {
        ++i_;
        // Reserved words count as items until ; or a line end: for x in a do echo; done takes do
        // and echo as items and is then refused at done.
        while (cur().kind == TokenKind::Word) {
          nested(c, cur().word);
          c.items.push_back(cur().word);
          ++i_;
        }
        if (isOp(";")) {
          ++i_;
        } else if (cur().kind != TokenKind::Newline) {
          if (cur().kind == TokenKind::End) refuse("its text ends inside a for loop");
          unexpected();
        }
        linebreak();
      }
    }
    expectReserved("do", "a for loop");
    c.bodies.push_back(compoundList());
    expectReserved("done", "a for loop");
    redirects(c);
    return c;
  }

  Command caseCommand() {
    ++i_;
    Command c;
    c.kind = Command::Kind::Case;
    if (cur().kind != TokenKind::Word) {
      if (cur().kind == TokenKind::End) refuse("its text ends inside a case statement");
      unexpected();
    }
    c.subject = cur().word;
    nested(c, c.subject);
    ++i_;
    linebreak();
    expectReserved("in", "a case statement");
    linebreak();
    for (;;) {
      // Tested before the optional parenthesis, so a bare esac closes the statement, while (esac)
      // is a pattern.
      if (isReserved("esac")) {
        ++i_;
        break;
      }
      if (cur().kind == TokenKind::End) refuse("its text ends inside a case statement");
      if (isOp("(")) ++i_;
      for (;;) {
        if (cur().kind != TokenKind::Word) {
          if (cur().kind == TokenKind::End) refuse("its text ends inside a case statement");
          unexpected();
        }
        nested(c, cur().word);
        // Patterns go into one flat list with no link to their bodies: a|b) c ;; d) e ;; leaves
        // three items and two bodies.
        c.items.push_back(cur().word);
        ++i_;
        if (!isOp("|")) break;
        ++i_;
      }
      expectOp(")", "a case statement");
      c.bodies.push_back(compoundList());
      if (isOp(";;")) {
        ++i_;
        linebreak();
        continue;
      }
      // The last item may leave out its ;;, and then esac must follow at once.
      expectReserved("esac", "a case statement");
      break;
    }
    redirects(c);
    return c;
  }

  // The words and redirections up to an operator or a line end. Reserved words are not looked
  // for here: after an assignment or a redirection, and after the name, every word is a word.
  Command simple() {
    Command c;
    for (;;) {
      // Tried before each word, so a redirection may stand anywhere, as in >f ls a.
      if (takeRedirect(c)) continue;
      const Token& t = cur();
      if (t.kind != TokenKind::Word) break;
      const Word& w = t.word;
      nested(c, w);
      // Only words before the name become assignments. In a=1 env b=2 the second stays among the
      // words with its assignedName, which the judge reads for export and its kin.
      if (c.words.empty()) {
        if (!w.assignedName.empty()) {
          c.assignments.push_back(w);
          ++i_;
          continue;
        }
        // a[...]=value assigns to an array element, whose subscript bash evaluates.
        if (w.arrayLike && w.literal.find('=') != std::string::npos) refuse("it uses an array");
        c.words.push_back(w);
        ++i_;
        if (isOp("(")) {
          if (c.words.size() == 1 && c.assignments.empty() && c.redirects.empty()) refuse("it defines a function");
          unexpected();
        }
        continue;
      }
      c.words.push_back(w);
      ++i_;
    }
    // Nothing was taken, so the token here cannot begin a command, as in a && ; and an empty
    // command must not enter the tree.
    if (c.words.empty() && c.assignments.empty() && c.redirects.empty()) unexpected();
    return c;
  }

  void redirect(Command& c, const std::string& number) {
    // The number becomes part of the operator: 2>f is stored as op 2> with target f.
    std::string op = number + cur().op;
    ++i_;
    if (cur().kind != TokenKind::Word) unexpected();
    nested(c, cur().word);
    c.redirects.push_back({std::move(op), cur().word});
    ++i_;
  }

  // A redirection at the reading position, with the descriptor number before it: taken, true.
  bool takeRedirect(Command& c) {
    if (cur().kind == TokenKind::Operator && isRedirectOperator(cur().op)) {
      redirect(c, "");
      return true;
    }
    // redirect takes the token after the number as the operator without testing it, so the tokens
    // must mark ioNumber only on a word right before a redirection operator.
    if (cur().kind == TokenKind::Word && cur().ioNumber) {
      std::string number = cur().word.literal;
      ++i_;
      redirect(c, number);
      return true;
    }
    return false;
  }

  // Only redirections may follow a compound's closer: in { a; } b the word b is left standing, and
  // program refuses it.
  void redirects(Command& c) {
    while (takeRedirect(c)) {
    }
  }

  // The $( ) of a word the command takes, read as programs of their own.
  static void nested(Command& c, const Word& w) {
    // Each parser starts at the first token of its own list and must reach that list's end, so an
    // unclosed compound cannot continue outside its $( ).
    for (const auto& sub : w.substitutions) c.substitutions.push_back(Parser(*sub).program());
  }

  const TokenList& t_;
  std::size_t i_ = 0;
};

void describeList(const List& l, std::string& out);

void describeWords(const std::vector<Word>& words, std::string& out) {
  for (const Word& w : words) {
    // Reads the last character, so out must not be empty; describeCommand has just added the
    // opening bracket.
    if (out.back() != '[' && out.back() != ' ') out += ' ';
    out += w.raw;
  }
}

void describeCommand(const Command& c, std::string& out) {
  using K = Command::Kind;
  // Uses at, so a tree with fewer bodies than its kind needs throws instead of reading past the
  // vector.
  auto body = [&](std::size_t n) { describeList(c.bodies.at(n), out); };
  switch (c.kind) {
    case K::Simple:
      out += '[';
      describeWords(c.assignments, out);
      describeWords(c.words, out);
      for (const Redirect& r : c.redirects) {
        if (out.back() != '[') out += ' ';
        out += r.op + r.target.raw;
      }
      out += ']';
      break;
    case K::Subshell:
      out += "( ";
      body(0);
      out += " )";
      break;
    case K::Group:
      out += "{ ";
      body(0);
      out += " }";
      break;
    case K::If: {
      out += "if ";
      body(0);
      out += " then ";
      body(1);
      // Bodies come in pairs of condition and part, and an odd one left over is the else: with
      // five, 2 and 3 print as elif and 4 as else; with four there is no else.
      std::size_t n = 2;
      for (; n + 1 < c.bodies.size(); n += 2) {
        out += " elif ";
        body(n);
        out += " then ";
        body(n + 1);
      }
      if (n < c.bodies.size()) {
        out += " else ";
        body(n);
      }
      out += " fi";
      break;
    }
    case K::While:
    case K::Until:
      out += c.kind == K::While ? "while " : "until ";
      body(0);
      out += " do ";
      body(1);
      out += " done";
      break;
    case K::For:
      out += "for " + c.subject.raw + " in";
      for (const Word& w : c.items) out += " " + w.raw;
      out += " do ";
      body(0);
      out += " done";
      break;
    case K::Case:
      out += "case " + c.subject.raw + " in";
      for (const Word& w : c.items) out += " " + w.raw;
      out += " :";
      for (const List& b : c.bodies) {
        out += " ";
        describeList(b, out);
        out += " ;;";
      }
      out += " esac";
      break;
  }
  // A simple command has already printed its redirections inside the brackets; a compound's come
  // after its closing word.
  if (c.kind != K::Simple) {
    for (const Redirect& r : c.redirects) out += " " + r.op + r.target.raw;
  }
}

// For ! a && b; c this writes ! [a] && [b]; [c]. Lists inside $( ) are not walked; they show only
// through the raw text of their words.
void describeList(const List& l, std::string& out) {
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (i > 0) out += "; ";
    const AndOr& a = l.items[i];
    for (std::size_t p = 0; p < a.pipelines.size(); ++p) {
      if (p > 0) out += " " + a.ops[p - 1] + " ";
      const Pipeline& pl = a.pipelines[p];
      if (pl.negated) out += "! ";
      if (pl.timed) out += "time ";
      for (std::size_t k = 0; k < pl.commands.size(); ++k) {
        if (k > 0) out += " | ";
        describeCommand(pl.commands[k], out);
      }
    }
  }
}

}  // namespace

Result<List> parse(const TokenList& tokens) {
  try {
    return Parser(tokens).program();
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

std::string describe(const List& list) {
  std::string out;
  describeList(list, out);
  return out;
}

}  // namespace quobex::runner::sh
