/*
 * Walks the command tree that parse builds and stops at the first construct that could let a
 * parameter's value run as code or set a variable the shell acts on. judge enters at list, which
 * hands each command to command; that goes down into substitutions and bodies, and simple finds
 * the name that really runs before builtin picks the rule for its arguments. A rule that fails
 * throws, and judge turns the throw into a failed Result. guard stands apart: it scans the raw
 * text and needs no tree.
 */
#include "runner/sh_judge.h"

#include <algorithm>
#include <initializer_list>

namespace quobex::runner::sh {

namespace {

// Thrown by refuse from any depth of the walk and caught in judge, so the checks between them
// return nothing and the first reason found is the one reported.
struct Refused {
  std::string reason;
};

[[noreturn]] void refuse(std::string reason) { throw Refused{std::move(reason)}; }

bool among(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Variables whose value bash evaluates as arithmetic when assigned, reads as code (PS4 under set
// -x), or that choose the programs and libraries that run and how the text is read.
bool isSpecialVariable(std::string_view name) {
  // The prefixes take in whole families, such as BASH_ENV, LD_PRELOAD and LC_ALL, and also refuse
  // an unrelated name that merely begins the same way, such as BASHFUL.
  if (name.starts_with("BASH") || name.starts_with("LD_") || name.starts_with("LC_")) return true;
  return among(name, {"OPTIND", "RANDOM", "SRANDOM", "SECONDS", "LINENO", "HISTCMD", "EPOCHSECONDS",
                      "EPOCHREALTIME", "PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "ENV", "PATH", "LANG",
                      "POSIXLY_CORRECT", "SHELLOPTS", "FUNCNEST"});
}

bool isDeclaration(std::string_view name) { return among(name, {"declare", "typeset", "local", "readonly", "export"}); }

std::string shown(const Word& w) {
  std::string s = w.raw.substr(0, 32);
  return s.size() < w.raw.size() ? s + "..." : s;
}

// A word a builtin sets as a variable: a plain name, known from the text.
void checkTarget(const Word& w, const std::string& literal, std::string_view builtin) {
  // The name comes apart from its word because printf may carry it inside the option: for -vPATH
  // the word is the whole option and literal is PATH. The word is tested first, since the checks
  // below read its text.
  if (!w.known()) refuse("{params} could reach " + std::string(builtin) + " as a variable's name");
  if (literal.find('[') != std::string::npos) refuse("it uses an array");
  if (isSpecialVariable(literal)) refuse("it has " + std::string(builtin) + " set " + literal);
}

void assignment(const Word& w) {
  // Both halves must hold to refuse: PATH=/bin passes because its value is fixed, and x=$1 passes
  // because x is not special, but PATH=$1 is refused.
  if (isSpecialVariable(w.assignedName) && !w.fixed()) {
    refuse("it assigns an expansion to " + w.assignedName +
           ", which the shell reads as code or as where programs are");
  }
}

// Past the options of a command that runs the command after it; an option that takes an argument
// (its last letter in withArgument) takes the word after it too.
std::size_t pastOptions(const std::vector<Word>& words, std::size_t k, std::string_view withArgument) {
  while (k < words.size() && words[k].known() && words[k].literal.size() > 1 && words[k].literal[0] == '-') {
    const std::string& o = words[k].literal;
    ++k;
    if (o == "--") break;
    // For exec -a name ls with k at 1, -a moves k to 2 and its argument moves it to 3, the place
    // of ls. When the argument is missing, k ends beyond words.size(), so callers must compare
    // with >= before they index.
    if (!o.starts_with("--") && withArgument.find(o.back()) != std::string_view::npos) ++k;
  }
  return k;
}

void set(const std::vector<Word>& args) {
  for (const Word& a : args) {
    if (!a.known()) refuse("{params} could reach set as an option");
    // What follows -- or - becomes positional parameters, not options, so set -- {params} is
    // accepted.
    if (a.literal == "--" || a.literal == "-") return;
    const char sign = a.literal.empty() ? '\0' : a.literal[0];
    // Options can be clustered, so an o anywhere in the word counts: -eo is refused just like -o,
    // while -e passes.
    if ((sign == '-' || sign == '+') && a.literal.find('o') != std::string::npos) {
      refuse("it uses set -o or set +o, which can change how the shell reads the text");
    }
  }
}

void declaration(const std::string& name, const std::vector<Word>& args) {
  for (const Word& a : args) {
    if (a.known() && (a.literal.starts_with('-') || a.literal.starts_with('+'))) {
      refuse("it uses " + name + " with an option");
    }
    // Must come before the plain name test: in export x=$1 the value may be an expansion, and
    // assignment refuses it only for a special name.
    if (!a.assignedName.empty()) {
      assignment(a);
      continue;
    }
    if (a.arrayLike || (a.known() && a.literal.find('[') != std::string::npos)) refuse("it uses an array");
    if (a.known() && isName(a.literal)) continue;
    refuse("{params} could reach " + name + " as a variable's name: give it name=value with a plain name");
  }
}

void namesVariables(const std::string& name, const std::vector<Word>& args) {
  for (const Word& a : args) {
    if (!a.fixed()) refuse("{params} could reach " + name + ", which takes variable names");
    // Options are skipped but their arguments are not told apart from names, so read -p PATH x is
    // refused although PATH is only the prompt there.
    if (a.literal.starts_with('-')) continue;
    if (a.literal.find('[') != std::string::npos) refuse("it uses an array");
    if (isSpecialVariable(a.literal)) refuse("it has " + name + " set " + a.literal);
  }
}

bool isUnaryTestOperator(const Word& w) {
  if (!w.plain()) return false;
  const std::string& s = w.literal;
  // v and R are absent from the letters because test sends any call that holds them to
  // namesVariables first.
  return s == "!" ||
         (s.size() == 2 && s[0] == '-' && std::string_view("bcdefghknoprstuwxzGLNOS").find(s[1]) != std::string_view::npos);
}
bool isBinaryTestOperator(const Word& w) {
  return w.plain() && among(w.literal, {"=", "==", "!=", "<", ">", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt",
                                        "-ot", "-ef"});
}

void test(const std::string& name, std::vector<Word> args) {
  // The closing bracket goes first, so that [ {params} ] counts as one argument below. One
  // argument is only tested for being non-empty and cannot act as an operator.
  if (name == "[" && !args.empty() && args.back().known() && args.back().literal == "]") args.pop_back();
  const bool takesNames = std::any_of(args.begin(), args.end(), [](const Word& a) {
    return a.known() && (a.literal == "-v" || a.literal == "-R");
  });
  if (takesNames) return namesVariables(name + " -v", args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].fixed() || args.size() == 1) continue;
    // In [ -n $x ] the operator before makes $x an operand, in [ $x = a ] the one after does; in [
    // a $x b ] neither neighbour is an operator and the text is refused.
    const bool operand = (i > 0 && (isUnaryTestOperator(args[i - 1]) || isBinaryTestOperator(args[i - 1]))) ||
                         (i + 1 < args.size() && isBinaryTestOperator(args[i + 1]));
    if (!operand) refuse("{params} could be an operator of " + name + ": put it after an operator such as -n or =");
  }
}

// printf [-v name] [--] format [arguments]: what comes before the arguments must be plain.
void printf(const std::vector<Word>& args) {
  const std::string why = "{params} could be printf's format or its -v option: put a plain format first";
  std::size_t i = 0;
  while (i < args.size()) {
    const Word& a = args[i];
    if (!a.known()) refuse(why);
    if (a.literal == "--") {
      ++i;
      break;
    }
    if (!a.literal.starts_with("-v")) break;
    if (a.literal.size() > 2) {
      checkTarget(a, a.literal.substr(2), "printf -v");
      ++i;
    } else {
      if (i + 1 >= args.size()) return;
      checkTarget(args[i + 1], args[i + 1].literal, "printf -v");
      i += 2;
    }
  }
  // Needed for the ways out of the loop that have not looked at the format yet, as in printf --
  // {params}. The words after the format are not checked.
  if (i < args.size() && !args[i].known()) refuse(why);
}

// A name that matches no rule here, such as ls, returns without a look at its arguments.
void builtin(const std::string& name, const std::vector<Word>& args) {
  if (among(name, {"eval", "trap", "source", ".", "fc"})) refuse("it uses " + name + ", which runs text as code");
  if (among(name, {"compgen", "complete", "mapfile", "readarray"})) {
    refuse("it uses " + name + ", which can run text as code");
  }
  if (name == "alias") refuse("it defines an alias");
  if (name == "shopt" || name == "enable") refuse("it uses " + name + ", which changes what bash reads and runs");
  if (name == "let") refuse("it uses let, which evaluates its arguments as arithmetic");
  if (name == "set") return set(args);
  if (isDeclaration(name)) return declaration(name, args);
  if (among(name, {"unset", "read", "wait", "getopts", "hash"})) return namesVariables(name, args);
  if (name == "test" || name == "[") return test(name, args);
  if (name == "printf") return printf(args);
}

void simple(const Command& c, bool timed) {
  for (const Word& a : c.assignments) assignment(a);
  const std::vector<Word>& w = c.words;
  // The parser has already taken the word time, so options of the time program lead the words: -f
  // %e ls gives k = 2, the place of ls.
  std::size_t k = timed ? pastOptions(w, 0, "fo") : 0;
  std::string name;
  for (;;) {
    if (k >= w.size()) return;
    // Tested again after every prefix. An expansion where an option could stand stops pastOptions,
    // so command {params} is refused here as a command name.
    if (!w[k].plain()) refuse("its command name " + shown(w[k]) + " is quoted or comes from an expansion");
    name = w[k].literal;
    if (name == "command" || name == "builtin" || name == "nohup") {
      k = pastOptions(w, k + 1, "");
    } else if (name == "exec") {
      k = pastOptions(w, k + 1, "a");
    } else if (name == "time") {
      k = pastOptions(w, k + 1, "fo");
    } else if (name == "jobs" && k + 1 < w.size() && (!w[k + 1].known() || w[k + 1].literal == "-x")) {
      // bash's jobs -x runs the command after it.
      if (!w[k + 1].known()) refuse("{params} could reach jobs as its -x option, which runs a command");
      k += 2;
    } else {
      break;
    }
  }
  // The loop breaks only with k below w.size(), so the range starts at the end at the latest.
  builtin(name, std::vector<Word>(w.begin() + static_cast<std::ptrdiff_t>(k) + 1, w.end()));
}

void list(const List& l);

void command(const Command& c, bool timed) {
  for (const List& s : c.substitutions) list(s);
  for (const List& b : c.bodies) list(b);
  // The name alone decides: for PATH in a b is refused even though its words are fixed.
  if (c.kind == Command::Kind::For && isSpecialVariable(c.subject.literal)) {
    refuse("it has a for loop set " + c.subject.literal);
  }
  if (c.kind == Command::Kind::Simple) simple(c, timed);
}

void list(const List& l) {
  for (const AndOr& a : l.items) {
    for (const Pipeline& p : a.pipelines) {
      // Options after time belong to the pipeline's first command, so the later ones are read from
      // their first word.
      for (std::size_t k = 0; k < p.commands.size(); ++k) command(p.commands[k], p.timed && k == 0);
    }
  }
}

bool isGuardSeparator(char c) { return std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos; }

}  // namespace

Result<void> judge(const List& program) {
  try {
    list(program);
    return {};
  } catch (const Refused& r) {
    return fail(r.reason);
  }
}

Result<void> guard(std::string_view text) {
  const std::string anywhere = " (refused anywhere in the text, in quotes and comments too)";
  for (std::string_view s : {"<<", "`", "$'", "$\"", "[["}) {
    if (text.find(s) != std::string_view::npos) return fail("it holds " + std::string(s) + anywhere);
  }
  for (std::size_t at = text.find("(("); at != std::string_view::npos; at = text.find("((", at + 1)) {
    // Searching on from at + 1 also finds overlapping pairs: in $(((1+2)*3)) the pair at 1 follows
    // $, but the one at 2 follows a parenthesis and is refused.
    if (at == 0 || text[at - 1] != '$') return fail("it holds ((" + anywhere);
  }
  for (std::string_view s : {"@(", "!(", "+(", "*(", "?("}) {
    if (text.find(s) != std::string_view::npos) return fail("it holds " + std::string(s) + anywhere);
  }
  std::size_t start = 0;
  // Runs one step past the last character so that a final piece is compared too: in a;eval the
  // piece from 2 ends at i = 6, the text's size. Only whole pieces match, so evaluate passes.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isGuardSeparator(text[i])) continue;
    std::string_view piece = text.substr(start, i - start);
    if (among(piece, {"eval", "trap", "alias", "shopt", "enable", "source", "function", "fc", "compgen", "complete"})) {
      return fail("it holds the word " + std::string(piece) + anywhere);
    }
    start = i + 1;
  }
  return {};
}

}  // namespace quobex::runner::sh
