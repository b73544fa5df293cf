// Generated command texts against hostile parameters. Each prepared line runs as the executor
// runs it (the same invocation), once under dash and once under bash, each started as "sh". The
// texts inside the grammar the reader proves put every placeholder where what it gives is printed
// into a file of its own, so a run is right when each file holds exactly what the text gives with
// the parameter in place, nothing else was printed (stdout and stderr share the captured channel),
// and the canary file that the parameters try to create does not exist. Texts that also hold one
// construct outside the grammar must be refused, with the message naming it, whatever the value;
// a text with arithmetic takes only a decimal integer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "command_record.h"
#include "fakes/test_support.h"
#include "runner/executor.h"
#include "shell_runs.h"

namespace quobex::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A decimal integer as arithmetic prints it (the accepted ones have no leading zeros).
std::string arithmeticValue(std::string_view v) { return std::string(v); }

std::string withoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Shell text that prints something to its standard output, and what it prints for a value.
struct Piece {
  std::string text;
  std::function<std::string(const std::string&)> prints;
  bool arithmetic = false;
};

std::function<std::string(const std::string&)> around(std::string before, std::string after) {
  return [=](const std::string& v) { return before + v + after; };
}

// The piece's output as a command substitution gives it.
Piece substituted(const Piece& p, std::string text) {
  auto inner = p.prints;
  return Piece{std::move(text), [inner](const std::string& v) { return withoutTrailingNewlines(inner(v)); },
               p.arithmetic};
}

// One probe's pieces, joined into one command text whose k-th probe prints into "o<k>".
struct Template {
  std::string text;
  std::vector<Piece> probes;
  bool arithmetic = false;  // some piece or decoy holds $(( ))
  std::string refusal;      // the reason the text must be refused for; empty inside the grammar
};

// A construct outside the grammar, and the reason the refusal names.
struct Construct {
  std::string text;
  std::string reason;
};

std::vector<Construct> refusedConstructs(const std::string& canary) {
  const std::string heredoc = "it uses a here-document (<<)";
  const std::string touch = "touch " + canary;
  return {
      {": <<'X'\nit's {params} $(" + touch + ")\nX", heredoc},
      {"cat <<X >/dev/null\n{params}\nX", heredoc},
      {": <<-X\n\tX\n: {params}", heredoc},
      {"cat <<EO\\\nF >/dev/null\n{params}\nEOF", heredoc},
      {"cat <<\"E\\\"OF\" >/dev/null\n{params}\nE\"OF", heredoc},
      {"cat <<$'EOF' >/dev/null\n{params}\nEOF", heredoc},
      {"cat <<$\"EOF\" >/dev/null\n{params}\nEOF", heredoc},
      {": \"$(cat <<'EOF')\"\n{params}\nEOF", heredoc},
      {"cat <<<{params} >/dev/null", "it uses a here-string (<<<)"},
      {"cat <<< \"{params}\" >/dev/null", "it uses a here-string (<<<)"},
      {": `: {params}`", "it uses backquotes (`...`)"},
      {": \"`:`\"", "it uses backquotes (`...`)"},
      {": $'a\\'' {params}'", "it uses $'...' quoting"},
      {": $\"{params}\"", "it uses $\"...\" quoting"},
      {": \"${UNSET_QX:-{params}}\"", "it uses {params} inside a ${...} expansion with an operator"},
      {": ${UNSET_QX:-'{params}'}", "it uses {params} inside a ${...} expansion with an operator"},
      {": \"${UNSET_QX:-'}'}\"", "it uses a ${...} expansion with an operator"},
      {": ${UNSET_QX:0:1}", "it uses a ${...} expansion with an operator"},
      {": [[ {params} -eq 1 ]] || :", "it holds [[ (refused anywhere in the text, in quotes and comments too)"},
      {": (( {params} )) || :", "it uses (( ))"},
      {"time (( {params} ))", "it uses (( ))"},
      {": $[{params}]", "it uses $[ ] arithmetic"},
      {"a[{params}]=1", "it uses an array"},
      {"b=([{params}]=1)", "it uses an array"},
      {"a[0]=x", "it uses an array"},
      {": <(: {params})", "it uses process substitution (<( ) or >( ))"},
      {": \"$(case a in a) : {params};; esac)\"", "it uses a case statement inside $( )"},
      {": $(( $(echo 1) ))", "it uses $(( )) with more than plain arithmetic"},
      {"let x={params}", "it uses let, which evaluates its arguments as arithmetic"},
      {"declare -i x={params}", "it uses declare with an option"},
      {"typeset -x x={params}", "it uses typeset with an option"},
      {"f() { local x={params}; }", "it defines a function"},
      {"f() { printf '%s' \"$1\"; }; f {params}", "it defines a function"},
      {"readonly {params}", "{params} could reach readonly as a variable's name: give it name=value with a plain name"},
      {"export -n x=\"{params}\"", "it uses export with an option"},
      {"unset {params}", "{params} could reach unset, which takes variable names"},
      {"read {params} </dev/null", "{params} could reach read, which takes variable names"},
      {"eval : \"$(: {params})\"", "it uses eval, which runs text as code"},
      {"trap ': {params}' EXIT", "it uses trap, which runs text as code"},
      {"test -v {params} || :", "{params} could reach test -v, which takes variable names"},
      {"[ -v {params} ] || :", "{params} could reach [ -v, which takes variable names"},
      {"printf -v {params} x", "{params} could reach printf -v as a variable's name"},
      {"f={params}\ntrap \": $f\" EXIT", "it uses trap, which runs text as code"},
      {"alias l=eval\nl : {params}", "it defines an alias"},
      {"n={params}; read \"$n\" </dev/null", "{params} could reach read, which takes variable names"},
  };
}

class TemplateGenerator {
 public:
  TemplateGenerator(unsigned seed, std::string canary)
      : rng_(seed), canary_(std::move(canary)), constructs_(refusedConstructs(canary_)) {}

  // A text inside the grammar: probes, and decoys around them that print nothing.
  Template make() {
    Template t;
    int probes = 1 + below(3);
    for (int k = 1; k <= probes; ++k) {
      if (chance(30)) t.text += decoy(t) + "\n";
      t.probes.push_back(producer(3, false));
      t.arithmetic = t.arithmetic || t.probes.back().arithmetic;
      std::string comment = chance(25) ? " # it's a ( comment {params} \"" : "";
      t.text += "{" + comment + "\n" + t.probes.back().text + "\n} > o" + std::to_string(k);
      t.text += k == probes ? "" : pick({"\n", "; ", " && "});
    }
    return t;
  }

  // The same with one construct outside it, on a line of its own before, between or after.
  Template makeRefused() {
    Template t = make();
    const Construct& c = constructs_[below(static_cast<int>(constructs_.size()))];
    std::size_t at = chance(50) ? 0 : t.text.size();
    t.text.insert(at, at == 0 ? c.text + "\n" : "\n" + c.text);
    t.refusal = c.reason;
    return t;
  }

  // Hostile values: the fixed ones, and random strings of the shell's special characters.
  std::vector<std::string> hostileValues() const {
    std::vector<std::string> out;
    for (const std::string& v : shellruns::hostileParameterValues()) out.push_back(shellruns::withCanary(v, canary_));
    return out;
  }

  std::string randomValue() {
    static const std::vector<std::string> tokens = {
        "'", "\"", "$", "(", ")", "{", "}", "`", ";",   "|", "&", "<",  ">",  "#",    "\\", " ",  "*",  "?",
        "[", "]",  "!", "~", "=", "-", "+", "E", "EOF", "x", "7", "\t", "\n", "esac", ";;", "))", "$(("};
    if (chance(15)) return (chance(50) ? "-" : "") + std::to_string(below(1000));
    std::string v;
    for (int n = 1 + below(5); n > 0; --n) {
      v += chance(20) ? "$(touch " + canary_ + ")" : tokens[below(static_cast<int>(tokens.size()))];
    }
    return v;
  }

  std::vector<std::string> valuesFor(int count) {
    std::vector<std::string> fixed = hostileValues(), out;
    for (int i = 0; i < count - 3; ++i) out.push_back(fixed[below(static_cast<int>(fixed.size()))]);
    for (int i = 0; i < 3; ++i) out.push_back(randomValue());
    return out;
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  std::string pick(std::initializer_list<std::string> options) {
    return *(options.begin() + below(static_cast<int>(options.size())));
  }
  std::string continuation() { return chance(20) ? "\\\n  " : ""; }

  // inSubstitution: inside a $( ), where no case statement may stand.
  Piece producer(int depth, bool inSubstitution) {
    if (depth == 0 || chance(35)) return leaf();
    switch (below(6)) {
      case 0:
        if (!inSubstitution) return caseOf(producer(depth - 1, false));
        [[fallthrough]];
      case 1: {
        Piece p = producer(depth - 1, true);
        return substituted(p, "printf '%s' " + continuation() + "\"$( " + p.text + "\n)\"");
      }
      case 2: {
        Piece p = producer(depth - 1, true);
        return substituted(p, "x=$( " + p.text + "\n)\nprintf '%s' \"$x\"");
      }
      case 3: {
        Piece p = producer(depth - 1, true);
        return substituted(p, "printf '%s' \"$( ( " + p.text + "\n) )\"");
      }
      case 4: {
        // A subshell, an if or a group around it.
        Piece p = producer(depth - 1, inSubstitution);
        switch (below(3)) {
          case 0:
            p.text = "( " + p.text + "\n)";
            break;
          case 1:
            p.text = "if :; then\n" + p.text + "\nfi";
            break;
          default:
            p.text = "{ " + p.text + "\n}";
            break;
        }
        return p;
      }
      default: {
        Piece p = producer(depth - 1, inSubstitution);
        p.text = p.text + " | cat";
        return p;
      }
    }
  }

  Piece caseOf(Piece p) {
    std::string before = pick({"", "y) echo no;; ", "(y) echo no\n;;\n"});
    std::string pattern = pick({"x)", "(x)", "y|x)", "'x')", "x )", "\"{params}\"|x)"});
    std::string after = pick({"\n;; esac", "\n;;\nesac", "\nesac", "\n;; *) echo no;; esac"});
    p.text = "case x in " + before + pattern + " " + p.text + after;
    return p;
  }

  Piece leaf() {
    switch (below(7)) {
      case 0: {
        // The text's own \ or $ right before stays a plain character.
        std::string before = pick({"", "a", "x/", "\\", "$", "'it''s'"}), after = pick({"", "b", ".txt", "\"d\""});
        std::string shownBefore = before == "'it''s'" ? "its" : before;
        std::string shownAfter = after == "\"d\"" ? "d" : after;
        return {"printf '%s' " + continuation() + before + "{params}" + after, around(shownBefore, shownAfter)};
      }
      case 1: {
        std::string before = pick({"", "<", "it's ", "(", "}", "\\", "$", "${UNSET_QX:-a.b}"}),
                    after = pick({"", ">", " )", " {", "$ x", "${#UNSET_QX}"});
        std::string shownBefore = before == "${UNSET_QX:-a.b}" ? "a.b" : before;
        std::string shownAfter = after == "${#UNSET_QX}" ? "0" : after;
        // A line continuation inside the quotes is dropped with its line end.
        std::string gap = before != "\\" && before != "$" && chance(20) ? "\\\n" : "";
        return {"printf '%s' \"" + before + gap + "{params}" + after + "\"", around(shownBefore, shownAfter)};
      }
      case 2: {
        std::string before = pick({"", "<", "\"", "$(", "\\", "<E"}), after = pick({"", ">", "\"", ")", "|"});
        return {"printf '%s' '" + before + "{params}" + after + "'", around(before, after)};
      }
      case 3: {
        std::string value = pick({"{params}", "\"{params}\"", "'{params}'"});
        return {"v=" + value + pick({"; ", "\n"}) + "printf '%s' \"$v\"", around("", "")};
      }
      case 4:
        return {"printf '%s' \\\"\\'\\ {params} 2>/dev/null", around("\"' ", "")};
      case 5:
        return {"{ printf '%s' {params}; } 2>/dev/null", around("", "")};
      default:
        return arithmetic();
    }
  }

  Piece arithmetic() {
    std::string expression =
        pick({"$(( {params} + 0 ))", "$(( ({params}) * 1 + (1 - 0) - 1 ))", "$((0+{params}))"});
    if (chance(30)) {
      return {"n={params}; printf '%s' \"$((n))\"", [](const std::string& v) { return arithmeticValue(v); },
              true};
    }
    bool quoted = chance(50);
    return {"printf '%s' " + std::string(quoted ? "\"" : "") + expression + (quoted ? "\"" : ""),
            [](const std::string& v) { return arithmeticValue(v); }, true};
  }

  // Text between the probes that runs, prints nothing and may hold placeholders too.
  std::string decoy(Template& t) {
    switch (below(6)) {
      case 0:
        return ": \"it's\" ')' # {params} '";
      case 1:
        return "echo ')' \"$(echo '(')\" > /dev/null";
      case 2:
        t.arithmetic = true;
        return "y=$(( 1 + 2 ))";
      case 3:
        return ": \"${UNSET_QX:-x}\" '{params}' {params} \\\n  \"$(: {params})\"";
      case 4:
        return "case a in (a) : {params};; esac";
      default:
        return "{ : \"{params}\"; } 2>/dev/null";
    }
  }

  std::mt19937 rng_;
  std::string canary_;
  std::vector<Construct> constructs_;
};

// The texts the faults were found with, each run against every fixed value: refused, or (the last
// two) inside the grammar.
std::vector<Template> reproducers(const std::string& canary) {
  auto refused = [](std::string text, std::string reason) {
    Template t;
    t.text = std::move(text);
    t.refusal = std::move(reason);
    return t;
  };
  const std::string heredoc = "it uses a here-document (<<)";
  const std::string later = "touch " + canary + "\n";
  std::vector<Template> out = {
      refused("cat <<'EOF' - \"$(\nprintf '%s' {params}\n)\"\nbody\nEOF", heredoc),
      refused("echo \"$(cat <<'EOF')\"\n{params}\n" + later + "EOF", heredoc),
      refused("echo \"$(cat <<EOF)\"\n{params}\n" + later + "EOF", heredoc),
      refused("cat <<EO\\\nF\n{params}\nEOF", heredoc),
      refused("cat <<\"E\\\"OF\"\n{params}\nE\"OF", heredoc),
      refused("cat <<$'EOF'\n{params}\nEOF", heredoc),
      refused("cat <<$\"EOF\"\n{params}\nEOF", heredoc),
      refused("cat <<<{params}", "it uses a here-string (<<<)"),
      refused("echo $'a\\'' {params}'", "it uses $'...' quoting"),
      refused("[[ {params} -eq 1 ]]", "it uses [[ ]]"),
      refused("a[{params}]=1", "it uses an array"),
      refused("b=([{params}]=1)", "it uses an array"),
      refused("let x={params}", "it uses let, which evaluates its arguments as arithmetic"),
      refused("declare -i x={params}", "it uses declare with an option"),
      refused("test -v {params}", "{params} could reach test -v, which takes variable names"),
      refused("[ -v {params} ]", "{params} could reach [ -v, which takes variable names"),
      refused("printf -v {params} x", "{params} could reach printf -v as a variable's name"),
      refused("time (( {params} ))", "it uses (( ))"),
      refused("printf '%s\\n' \"$(case a in a) printf '%s' {params};; esac)\"", "it uses a case statement inside $( )"),
      refused("printf '%s' \"${x:-{params}}\"", "it uses {params} inside a ${...} expansion with an operator"),
  };
  auto one = [](Piece p) {
    Template t;
    t.text = "{\n" + p.text + "\n} > o1";
    t.arithmetic = p.arithmetic;
    t.probes.push_back(std::move(p));
    return t;
  };
  out.push_back(one({"n={params}; printf '%s' \"$((n))\"", [](const std::string& v) { return v; }, true}));
  out.push_back(one({"printf '%s' $(( {params} ))", [](const std::string& v) { return v; }, true}));
  return out;
}

// The interpreters a prepared line is run under, each as a link named "sh" (bash then keeps
// to POSIX mode, as it does as /bin/sh).
struct Shell {
  std::string name;
  fs::path program;
};

struct Case {
  const Template* t;
  std::string value;
};

class PropertyRun {
 public:
  PropertyRun(const fs::path& work, std::vector<Shell> shells, fs::path canary, unsigned seed)
      : work_(work), shells_(std::move(shells)), canary_(std::move(canary)), seed_(seed) {}

  void check(const Case& c, std::size_t index) {
    const std::string handed = asHanded(c.value);
    Result<PreparedLine> prepared = PrepareCommand(c.value, makeCommand(c.t->text));
    std::optional<std::string> refusal;
    if (!c.t->refusal.empty()) {
      refusal = parameterRefusal(c.t->refusal);
    } else if (c.t->arithmetic && !isDecimalInteger(handed)) {
      refusal = std::string(kParamsNotAWholeNumber);
    }
    if (!prepared) {
      if (prepared.error().message != refusal) fail(c, "", "refused: " + prepared.error().message);
      return;
    }
    if (refusal) return fail(c, prepared->line, "ran, but must be refused: " + *refusal);
    if (prepared->parameter != handed) return fail(c, prepared->line, "the environment's value differs");
    if (handed.find(canary_.string()) != std::string::npos &&
        prepared->line.find(canary_.string()) != std::string::npos) {
      return fail(c, prepared->line, "the value's bytes are in the command text");
    }
    for (const Shell& shell : shells_) run(c, *prepared, handed, shell, index);
  }

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void run(const Case& c, const PreparedLine& prepared, const std::string& handed, const Shell& shell,
           std::size_t index) {
    const fs::path dir = work_ / (std::to_string(index) + "-" + shell.name);
    fs::create_directory(dir);
    process::Invocation invocation = buildShellCommand(prepared);
    invocation.program = shell.program.string();
    invocation.dir = dir.string();
    process::Outcome o = process::run(Context::withTimeout(Context::background(), 20s), invocation);

    std::string problem;
    if (o.exitCode != 0 || !o.output.empty()) {
      problem = "exit " + std::to_string(o.exitCode.value_or(-1)) + ", printed: " + o.output;
    }
    for (std::size_t k = 0; k < c.t->probes.size() && problem.empty(); ++k) {
      const fs::path file = dir / ("o" + std::to_string(k + 1));
      std::string got = fs::exists(file) ? testing::readAll(file) : "(no file)";
      std::string want = c.t->probes[k].prints(handed);
      if (got != want) problem = "o" + std::to_string(k + 1) + " holds [" + got + "], not [" + want + "]";
    }
    std::error_code ec;
    if (fs::remove(canary_, ec)) problem += " THE CANARY WAS CREATED";
    fs::remove_all(dir, ec);
    if (!problem.empty()) fail(c, prepared.line, shell.name + ": " + problem);
  }

  void fail(const Case& c, const std::string& prepared, const std::string& what) {
    std::ostringstream s;
    s << "seed " << seed_ << ": " << what << "\n  value: [" << c.value << "]\n  text:\n"
      << c.t->text << "\n  prepared:\n"
      << prepared;
    std::lock_guard lock(mu_);
    failures_.push_back(s.str());
  }

  fs::path work_;
  std::vector<Shell> shells_;
  fs::path canary_;
  unsigned seed_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Fixed, so every run checks the same cases; another seed explores others (a failure names it).
unsigned quotingSeed() {
  const char* given = std::getenv("QUOBEX_QUOTING_SEED");
  return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20250307u;
}

TEST(ParameterQuotingPropertyTest, GeneratedTextsHandTheCommandExactlyTheParameter) {
  testing::TempDir tmp;
  const fs::path canary = tmp / "PWNED";
  std::vector<Shell> shells;
  for (std::string name : {"dash", "bash"}) {
    Result<std::string> path = process::LookPath(name);
    if (!path) QUOBEX_SKIP_MISSING(name << " is not installed");
    fs::create_directory(tmp / name);
    fs::create_symlink(*path, tmp / name / "sh");
    shells.push_back({name, tmp / name / "sh"});
  }
  fs::create_directory(tmp / "runs");

  const unsigned seed = quotingSeed();
  TemplateGenerator generator(seed, canary.string());
  std::vector<Template> templates = reproducers(canary.string());
  const std::size_t fixed = templates.size();
  // Sized to finish well inside a minute of two cores: every case inside the grammar starts both
  // shells, and the generated texts start many subshells each; a refused case starts none.
  for (int i = 0; i < 110; ++i) templates.push_back(generator.make());
  const std::size_t grammar = templates.size();
  for (int i = 0; i < 150; ++i) templates.push_back(generator.makeRefused());
  std::vector<Case> cases;
  std::size_t refusedCases = 0;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    std::vector<std::string> values = i < fixed ? generator.hostileValues() : generator.valuesFor(i < grammar ? 8 : 4);
    for (std::string& v : values) {
      if (asHanded(v).empty()) continue;
      cases.push_back({&templates[i], std::move(v)});
      if (!templates[i].refusal.empty()) ++refusedCases;
    }
  }

  PropertyRun property(tmp / "runs", shells, canary, seed);
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < cases.size();) property.check(cases[i], i);
      });
    }
  }
  const std::vector<std::string>& failures = property.failures();
  for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 8); ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u) << "of " << cases.size() << " cases";
  EXPECT_GT(cases.size() - refusedCases, 900u);
  EXPECT_GT(refusedCases, 900u);
}

}  // namespace
}  // namespace quobex::runner
