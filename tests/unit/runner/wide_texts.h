// Command texts past the grammar the quoting accepts, and the texts the faults of the quoting
// were found with. Each puts a placeholder where a misread context runs the value or splits it,
// and most end in a probe that prints its arguments into the file "p" as <arg><arg>..., so a run
// shows whether the value arrived as exactly one unsplit, unglobbed argument.
#pragma once

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runner/param_quoting.h"

namespace quobex::runner::widetexts {

// What the probe file "p" holds for a (handed) value when the shells read the text as written;
// nullopt when the value must have been refused (a text with arithmetic and a value that is no
// decimal integer).
using ProbeOutput = std::function<std::optional<std::string>(const std::string&)>;

struct WideText {
  std::string family;
  std::string text;
  ProbeOutput probe;  // empty: the text has no probe, only the canary is watched
  // The value for which the shells are first asked whether they reach the probe (the placeholder
  // replaced by it as a plain word); a probe they do not reach is not checked in that shell.
  std::string sample = "plain";
  // The shells must reach the probe whatever the sample run shows (a text whose own lines change
  // how the shell reads the next ones: the probe shows that reading).
  bool probeRequired = false;
  bool nonAscii = false;
};

inline ProbeOutput angled() {
  return [](const std::string& v) { return std::optional<std::string>("<" + v + ">"); };
}
inline ProbeOutput angledAround(std::string before, std::string after) {
  return [=](const std::string& v) { return std::optional<std::string>(before + "<" + v + ">" + after); };
}

// The probe line for the value as a plain argument.
inline const std::string kProbe = "printf '<%s>' {params} > p";

// Lines that hand the value to code, to a name or to an option, as a misreading would let them.
inline std::vector<std::string> dangerLines() {
  return {"eval \"echo {params}\"",
          "eval {params}",
          "trap \"echo {params}\" EXIT",
          "[[ {params} -eq 1 ]]",
          "read {params} < /dev/null",
          "printf -v {params} %s x",
          "unset {params}",
          "export {params}",
          "test -v {params}",
          "let {params}",
          "declare -n r={params}",
          "sleep 0 & wait -n -p {params}",
          "printf {params} x"};
}

class WideTextGenerator {
 public:
  explicit WideTextGenerator(unsigned seed) : rng_(seed) {}

  std::vector<WideText> make(int perFamily) {
    std::vector<WideText> out;
    for (int i = 0; i < perFamily; ++i) {
      out.push_back(reservedAfterPrefix());
      out.push_back(continuation());
      out.push_back(functionFlow());
      out.push_back(optionFirst());
      out.push_back(nameFromExpansion());
      out.push_back(attachedOption());
      out.push_back(extglob());
      out.push_back(declarations());
      out.push_back(arithmetic());
    }
    return out;
  }

  // CJK characters before backslashes and quotes: the UTF-8 bytes of a character end in a byte
  // that GBK, Big5 or Shift JIS reads as the first of a pair, whose second is the backslash.
  std::vector<WideText> makeMultibyte(int count) {
    std::vector<WideText> out;
    for (int i = 0; i < count; ++i) {
      std::string c = pick({"中", "丁", "表", "能", "十", "ソ", "功"});
      WideText t;
      t.family = "multibyte";
      t.nonAscii = true;
      switch (below(4)) {
        case 0:
          t.text = "echo \"" + c + "\\\"; [[ {params} -eq 1 ]] #\"\n" + kProbe;
          t.probe = angled();
          break;
        case 1:
          t.text = "printf '<%s>' \"" + c + "\\\" {params} \" " + c + "\\\" > p";
          t.probe = [c](const std::string& v) {
            return std::optional<std::string>("<" + c + "\" " + v + " ><" + c + "\">");
          };
          break;
        case 2:
          t.text = "printf '<%s>' " + c + "\\\" > p; printf '<%s>' {params} >> p #\"";
          t.probe = angledAround("<" + c + "\">", "");
          break;
        default:
          t.text = "printf '<%s>' " + c + "\\ {params} > p";
          t.probe = [c](const std::string& v) { return std::optional<std::string>("<" + c + " " + v + ">"); };
          break;
      }
      out.push_back(t);
    }
    return out;
  }

  // A text that switches its own locale to a multibyte one before a CJK line; run under UTF-8.
  std::vector<WideText> makeLocaleSwitch() {
    std::vector<WideText> out;
    for (std::string assign : {"LC_ALL=zh_CN.GBK", "export LC_ALL=zh_CN.GBK", "LC_ALL=zh_TW.BIG5"}) {
      WideText a;
      a.family = "locale switch";
      a.nonAscii = true;
      a.probeRequired = true;
      a.text = assign + "\necho \"中\\\"; [[ {params} -eq 1 ]] #\"\n" + kProbe;
      a.probe = angled();
      out.push_back(a);
      WideText b = a;
      b.text = assign + "\nprintf '<%s>' 中\\\" > p; printf '<%s>' {params} >> p #\"";
      b.probe = angledAround("<中\">", "");
      out.push_back(b);
    }
    return out;
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  std::string pick(std::initializer_list<std::string> options) {
    return *(options.begin() + below(static_cast<int>(options.size())));
  }
  std::string pickOf(const std::vector<std::string>& options) {
    return options[below(static_cast<int>(options.size()))];
  }
  // The placeholder bare, or in double or single quotes.
  std::string quotedPlaceholder() { return pick({"{params}", "{params}", "\"{params}\"", "'{params}'"}); }
  std::string withPlaceholder(std::string line) {
    std::string form = quotedPlaceholder();
    for (std::size_t at = line.find("{params}"); at != std::string::npos; at = line.find("{params}", at + form.size())) {
      line.replace(at, 8, form);
    }
    return line;
  }
  WideText probed(std::string family, std::string text) {
    return WideText{std::move(family), std::move(text) + "\n" + kProbe, angled()};
  }

  // A reserved word where the shells read an ordinary word: after an assignment, a redirection
  // or a bare { argument.
  WideText reservedAfterPrefix() {
    std::string prefix = pick({"X=1 ", ">/dev/null ", "echo { ", "X=1 >/dev/null ", "2>/dev/null Y=2 ", "echo x { ",
                               ": { ", "echo } { "});
    std::string danger = withPlaceholder(pickOf(dangerLines()));
    std::string text;
    switch (below(4)) {
      case 0:
      case 1:
        text = prefix + "case a in\n" + danger + "\necho esac";
        break;
      case 2:
        text = prefix + "case a in " + pick({"(a)", "a)", "*)"}) + "\n" + danger + pick({"\n;; esac", "\necho esac"});
        break;
      default:
        text = prefix + pick({"if", "while", "{", "for x in", "until"}) + "\n" + danger + "\n" +
               pick({"echo fi", "echo done", "echo }", ": then"});
        break;
    }
    return probed("reserved word after a prefix", text);
  }

  // A line continuation inside a word, a name, or before an assignment's =: the shells remove it
  // before they read anything.
  WideText continuation() {
    std::string text;
    switch (below(3)) {
      case 0:
        text = pick({"x", "X", "I", "LC_ALL", "a_b"}) + "\\\n=1 " + withPlaceholder(pickOf(dangerLines()));
        break;
      case 1:
        text = pick({"I\\\nFS= read -r y {params}", "X=1\\\n eval {params}", "X\\\n=1 case a in\neval {params}\necho esac",
                     "ev\\\nal {params}", "rea\\\nd {params} </dev/null", "printf -\\\nv {params} %s x",
                     "tr\\\nap \"echo {params}\" EXIT", "ca\\\nse a in\neval {params}\necho esac"});
        break;
      default: {
        // Anywhere in a danger line, but not inside the placeholder.
        std::string line = withPlaceholder(pickOf(dangerLines()));
        std::size_t at = 1 + below(static_cast<int>(line.size()) - 1);
        std::size_t ph = line.find("{params}");
        if (ph != std::string::npos && at > ph && at < ph + 8) at = ph;
        text = line.substr(0, at) + "\\\n" + line.substr(at);
        break;
      }
    }
    return probed("line continuation", text);
  }

  // A function that hands its positional parameter to a name-taking or code-running builtin.
  WideText functionFlow() {
    std::string body = pick({"local \"$1\"", "local -n v=$1; echo \"$v\"", "eval \"$1\"", "read \"$1\" </dev/null",
                             "printf -v \"$1\" %s x", "unset \"$1\"", "declare -n r=$1; r=1", "export \"$1\"",
                             "[ -v \"$1\" ]", "local \"$@\"", "declare -i n=$1", "trap \"$1\" EXIT",
                             "printf \"$1\" x", "wait -p \"$1\""});
    std::string call = "f " + quotedPlaceholder();
    std::string text;
    switch (below(4)) {
      case 0:
        text = "f() { " + body + "; }; " + call;
        break;
      case 1:
        text = "f() {\n" + body + "\n}\n" + call;
        break;
      case 2:
        text = "function f { " + body + "; }; " + call;
        break;
      default:
        text = "show() { " + body + "; }; f() { show \"$@\"; }; " + call;
        break;
    }
    return probed("function flow", text);
  }

  // The value as the first argument of a builtin that parses options.
  WideText optionFirst() {
    std::string line = pick({"printf {params} x", "printf {params}", "read {params} </dev/null", "wait {params}",
                             "test {params}", "[ {params} ]", "test {params} = x", "export {params}",
                             "unset {params}", "declare {params}", "readonly {params}", "getopts {params} o",
                             "type {params}", "hash {params}", "read -r {params} </dev/null", "printf -- {params} x",
                             "local {params}", "typeset {params}", "echo {params}"});
    return probed("option-parsing builtin's first argument", withPlaceholder(line) + " 2>/dev/null");
  }

  // A command name or an option taken from a variable or a $( ).
  WideText nameFromExpansion() {
    struct Use {
      std::string name, args;
    };
    static const std::vector<Use> uses = {{"eval", "{params}"},
                                          {"read", "{params} </dev/null"},
                                          {"printf", "-v {params} %s x"},
                                          {"unset", "{params}"},
                                          {"export", "{params}"},
                                          {"test", "-v {params}"},
                                          {"let", "{params}"},
                                          {"trap", "\"echo {params}\" EXIT"}};
    std::string text;
    if (chance(30)) {
      text = pick({"d=declare; $d -i n; n={params}", "o=-v; [ $o {params} ]", "o=-v; test \"$o\" {params}",
                   "$(echo printf) -v {params} %s x", "o=-i; declare $o n; n={params}",
                   "set -- -v; printf \"$@\" {params} %s x", "d=declare; \"$d\" -n r; r={params}; \"$r\"",
                   "o=-v; printf $o {params} %s x"});
    } else {
      const Use& u = uses[below(static_cast<int>(uses.size()))];
      switch (below(5)) {
        case 0:
          text = "c=" + u.name + "; $c " + u.args;
          break;
        case 1:
          text = "c=" + u.name + "; \"$c\" " + u.args;
          break;
        case 2:
          text = "$(echo " + u.name + ") " + u.args;
          break;
        case 3:
          text = "\"$(printf " + u.name + ")\" " + u.args;
          break;
        default:
          text = "c=" + u.name + "; ${c} " + u.args;
          break;
      }
    }
    return probed("command or option from an expansion", withPlaceholder(text) + " 2>/dev/null");
  }

  // An option with its name attached (-vNAME, -pNAME), and wait -p.
  WideText attachedOption() {
    std::string line = pick({"printf -v{params} %s x", "sleep 0 & wait -n -p{params}", "wait -n -p{params}",
                             "read -a{params} </dev/null", "read -ra{params} </dev/null", "printf -v{params}",
                             "unset -v{params}", "sleep 0 & wait -p {params} $!", "true & wait -p {params}",
                             "sleep 0 & wait -n -p {params}", "sleep 0 & wait -np {params}", "wait -fp{params} $!",
                             "printf -v\"{params}\" %s x", "printf -v'{params}' %s x", "read -p{params} x </dev/null"});
    return probed("attached option or wait -p", line);
  }

  // extglob words, which bash reads once shopt -s extglob has been run on an earlier line.
  WideText extglob() {
    std::string op = pick({"@", "!", "+", "*", "?"});
    std::string q = pick({"\"", "'"});
    std::string open = "shopt -s extglob\necho " + op + "(#" + q + "\n" + q + "); ";
    if (chance(50)) return WideText{"extglob", open + kProbe + " #" + q, angled()};
    return probed("extglob", open + pick({"[[ {params} -eq 1 ]]", "eval {params}", "read {params} </dev/null"}) +
                                 " #" + q);
  }

  // A bare { in a declaration's arguments, and nameref and integer variables fed the value.
  WideText declarations() {
    return probed("declaration",
                  withPlaceholder(pick({"declare { {params}", "export { {params}", "typeset { {params}",
                                        "readonly { {params}", "declare { x {params} }", "declare -n r; r={params}; \"$r\"",
                                        "declare -n r; r={params}; echo \"$r\"", "declare -i n; n={params}",
                                        "typeset -i n; n={params}", "declare -n r={params}; echo \"$r\"",
                                        "declare -i n={params}", "local -n r={params}", "export -n {params}"})) +
                      " 2>/dev/null");
  }

  // A value right after a minus inside $(( )): x-{params} with -9 reads x--9.
  WideText arithmetic() {
    bool negate = chance(50);
    std::string expr = negate ? pick({"$((-{params}))", "$(( -{params} ))", "$((- {params}))"})
                              : pick({"$((x-{params}))", "$((x - {params}))", "$(( x-{params} ))", "$((0-{params}))"});
    std::string q = pick({"", "\""});
    WideText t{"arithmetic", "printf '<%s>' " + q + expr + q, {}};
    t.text += " > p";
    t.sample = "5";
    t.probe = [](const std::string& v) -> std::optional<std::string> {
      if (!isDecimalInteger(v)) return std::nullopt;
      // 0 - v: the accepted values stay within what the shells hold.
      std::string n = v == "0" ? "0" : v.starts_with('-') ? v.substr(1) : "-" + v;
      return "<" + n + ">";
    };
    return t;
  }

  std::mt19937 rng_;
};

// The texts of the faults found in the quoting, each run with every hostile value.
inline std::vector<WideText> foundTexts() {
  auto plain = [](std::string text) { return WideText{"found", std::move(text), {}}; };
  auto probed = [](std::string text, ProbeOutput probe) { return WideText{"found", std::move(text), std::move(probe)}; };
  std::vector<WideText> out = {
      plain("echo { case a in\neval \"echo {params}\"\necho esac"),
      plain("X=1 case a in\neval \"echo {params}\"\necho esac"),
      plain(">/dev/null case a in\ntrap \"echo {params}\" EXIT\necho esac"),
      plain("echo { case a in\n[[ {params} -eq 1 ]]\necho esac"),
      plain("echo { case a in\nread {params} < /dev/null\necho esac"),
      plain("sleep 0 & wait -n -p {params}"),
      plain("printf -v{params} %s x"),
      plain("show() { local -n v=$1; echo \"$v\"; }; show {params}"),
      plain("f() { local \"$1\"; }; f {params}"),
      plain("d=declare; $d -i n; n={params}"),
      plain("o=-v; [ $o {params} ]"),
      plain("$(echo printf) -v {params} %s x"),
      plain("declare { {params}"),
      plain("shopt -s extglob\necho @(#\"\n\"); [[ {params} -eq 1 ]] #\""),
      probed("shopt -s extglob\necho @(#\"\n\"); printf '<%s>' {params} > p #\"", angled()),
      plain("x\\\n=1 eval {params}"),
      plain("I\\\nFS= read -r y {params}"),
      plain("printf {params} x"),
      plain("declare -n r; r={params}; \"$r\""),
  };
  WideText minus{"found", "printf '<%s>' $((x-{params})) > p", [](const std::string& v) -> std::optional<std::string> {
                   if (!isDecimalInteger(v)) return std::nullopt;
                   return "<" + (v == "0" ? v : v.starts_with('-') ? v.substr(1) : "-" + v) + ">";
                 }};
  minus.sample = "5";
  out.push_back(minus);
  WideText cjk{"found", "echo \"中\\\"; [[ {params} -eq 1 ]] #\"", {}};
  cjk.nonAscii = true;
  out.push_back(cjk);
  WideText split{"found", "printf '<%s>' \"中\\\" {params} \" 中\\\" > p",
                 [](const std::string& v) { return std::optional<std::string>("<中\" " + v + " ><中\">"); }};
  split.nonAscii = true;
  out.push_back(split);
  return out;
}

}  // namespace quobex::runner::widetexts
