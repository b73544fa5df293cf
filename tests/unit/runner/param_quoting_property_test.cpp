// Generated command texts against hostile parameters. Each prepared line runs as the executor
// runs it (the same invocation), once under dash and once under bash, each started as "sh". The
// texts put every placeholder where what it gives is printed into a file of its own, so a run is
// right when each file holds exactly what the text gives with the parameter in place, nothing
// else was printed (stdout and stderr share the captured channel), and the canary file that the
// parameters try to create does not exist. A parameter the text cannot take must be refused
// instead, with its message: a quoted here-document whose line would end the document, and
// arithmetic for anything but a whole number.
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

namespace quobex::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wholeNumber(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// A whole number as arithmetic prints it (the generated numbers have no leading zeros).
std::string arithmeticValue(std::string_view v) {
  bool negative = v.front() == '-';
  if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
  return (negative && v != "0" ? "-" : "") + std::string(v);
}

std::string withoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A line of a quoted here-document holding the placeholder: the value goes in as it is there.
struct QuotedHereLine {
  std::string before, after, delimiter;
  bool stripTabs = false;
  bool inSubstitution = false;

  // What the shell would take for the end of the document: the delimiter, and inside $( ) under
  // bash a line that begins with it.
  bool endsDocument(const std::string& v) const {
    std::string line = before + v + after;
    std::string_view body = line;
    if (stripTabs) body.remove_prefix(std::min(body.find_first_not_of('\t'), body.size()));
    return body == delimiter || (inSubstitution && body.starts_with(delimiter));
  }
};

// Shell text that prints something to its standard output, and what it prints for a value.
struct Piece {
  std::string text;
  std::function<std::string(const std::string&)> prints;
  std::vector<QuotedHereLine> hereLines;
  bool arithmetic = false;
};

std::function<std::string(const std::string&)> around(std::string before, std::string after) {
  return [=](const std::string& v) { return before + v + after; };
}

// The piece's output as a command substitution gives it, and its here-documents inside one.
Piece substituted(Piece p, std::string text) {
  for (QuotedHereLine& l : p.hereLines) l.inSubstitution = true;
  auto inner = p.prints;
  return Piece{std::move(text), [inner](const std::string& v) { return withoutTrailingNewlines(inner(v)); },
               std::move(p.hereLines), p.arithmetic};
}

// The body of "`...`": \, `, $ and " escaped for the first reading.
std::string inBackquotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '`' || c == '$' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// One probe's pieces, joined into one command text whose k-th probe prints into "o<k>".
struct Template {
  std::string text;
  std::vector<Piece> probes;
  std::vector<Piece> decoys;  // text around the probes; they print nothing
};

class TemplateGenerator {
 public:
  TemplateGenerator(unsigned seed, std::string canary) : rng_(seed), canary_(std::move(canary)) {}

  Template make() {
    Template t;
    int probes = 1 + below(3);
    for (int k = 1; k <= probes; ++k) {
      if (chance(30)) {
        t.decoys.push_back(decoy());
        t.text += t.decoys.back().text + "\n";
      }
      t.probes.push_back(producer(3));
      std::string comment = chance(25) ? " # it's a ( comment {params} \"" : "";
      t.text += "{" + comment + "\n" + t.probes.back().text + "\n} > o" + std::to_string(k);
      t.text += k == probes ? "" : pick({"\n", "; ", " && "});
    }
    return t;
  }

  // Hostile values: the fixed ones, and random strings of the shell's special characters.
  std::vector<std::string> hostileValues() const {
    const std::string c = canary_;
    return {"a;touch " + c,
            "'",
            "\"",
            "'\"'\"'",
            "$(touch " + c + ")",
            "`touch " + c + "`",
            "}",
            "a}b",
            ")",
            "a)b;; esac; touch " + c,
            ";",
            ";;",
            "esac",
            "EOF",
            "E",
            "END",
            "EOF$(touch " + c + ")",
            "E$(touch " + c + ")",
            "EOF)",
            "END `touch " + c + "`",
            "$((1+1))",
            "a[$(touch " + c + ")]",
            "${IFS}touch${IFS}" + c,
            "$HOME",
            "\\",
            "\\\\'",
            "\\$x",
            "*",
            "a  b",
            " a\tb \n",
            "a\nEOF\ntouch " + c,
            "--",
            "-n",
            "%s",
            "{params}",
            "<<E",
            "#",
            "a #b",
            "))",
            "\x7f$(touch " + c + ")",
            "7",
            "-12",
            "+3",
            "0"};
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

  std::vector<std::string> valuesFor() {
    std::vector<std::string> fixed = hostileValues(), out;
    for (int i = 0; i < 5; ++i) out.push_back(fixed[below(static_cast<int>(fixed.size()))]);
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

  Piece producer(int depth) {
    if (depth == 0 || chance(40)) return leaf();
    switch (below(5)) {
      case 0:
        return caseOf(producer(depth - 1));
      case 1: {
        Piece p = producer(depth - 1);
        std::string text = "printf '%s' " + continuation() + "\"$(" + p.text + "\n)\"";
        return substituted(std::move(p), text);
      }
      case 2: {
        Piece p = producer(depth - 1);
        std::string text = "x=$(" + p.text + "\n)\nprintf '%s' \"$x\"";
        return substituted(std::move(p), text);
      }
      case 3: {
        Piece p = producer(depth - 1);
        std::string text = "printf '%s' \"`" + inBackquotes(p.text) + "\n`\"";
        return substituted(std::move(p), text);
      }
      default: {
        Piece p = producer(depth - 1);
        std::string text = "printf '%s' \"${UNSET_QX:-$(" + p.text + "\n)}\"";
        return substituted(std::move(p), text);
      }
    }
  }

  Piece caseOf(Piece p) {
    std::string before = pick({"", "y) echo no;; ", "(y) echo no\n;;\n"});
    std::string pattern = pick({"x)", "(x)", "y|x)", "'x')", "x )"});
    std::string after = pick({"\n;; esac", "\n;;\nesac", "\nesac", "\n;; *) echo no;; esac"});
    p.text = "case x in " + before + pattern + " " + p.text + after;
    return p;
  }

  Piece leaf() {
    switch (below(7)) {
      case 0: {
        // The text's own \ or $ right before stays a plain character.
        std::string before = pick({"", "a", "x/", "\\", "$"}), after = pick({"", "b", ".txt"});
        return {"printf '%s' " + continuation() + before + "{params}" + after, around(before, after)};
      }
      case 1: {
        std::string before = pick({"", "<", "it's ", "(", "}", "\\", "$"}),
                    after = pick({"", ">", " )", " {"});
        // A line continuation inside the quotes is dropped with its line end.
        std::string gap = before != "\\" && chance(20) ? "\\\n" : "";
        return {"printf '%s' \"" + before + gap + "{params}" + after + "\"", around(before, after)};
      }
      case 2: {
        std::string before = pick({"", "<", "\"", "$(", "\\"}), after = pick({"", ">", "\"", ")", "`"});
        return {"printf '%s' '" + before + "{params}" + after + "'", around(before, after)};
      }
      case 3: {
        if (chance(50)) {
          std::string before = pick({"", "<", "a}"}), after = pick({"", ">", "}"});
          std::string text = "printf '%s' \"${UNSET_QX:-" + before + "{params}" + after + "}\"";
          // The text's own } ends the expansion (braces inside do not nest).
          if (before == "a}") return {text, around("a", after + "}")};
          return {text, around(before, after)};
        }
        std::string before = pick({"", "a"}), after = pick({"", "b"});
        return {"printf '%s' ${UNSET_QX:-" + before + "{params}" + after + "}", around(before, after)};
      }
      case 4:
        return hereDocument();
      case 5:
        return quotedHereDocument();
      default:
        return arithmetic();
    }
  }

  // An expanded here-document: the reference sits in its line, or in a $( ) or ${ } there.
  Piece hereDocument() {
    bool strip = chance(40);
    std::string delimiter = pick({"EOF", "E", "END"});
    std::string indent = strip ? "\t" : "";
    std::string before = pick({"", "<", "it's \"", "a ( "}), after = pick({"", ">", " '", "\"", " \\$x"});
    std::string core = pick({"{params}", "$(printf '%s' {params})", "${UNSET_QX:-{params}}"});
    std::string shownAfter = after == " \\$x" ? " $x" : after;
    std::string later = chance(50) ? "touch " + canary_ + "\n" : "";
    // A line continued onto one that reads like the delimiter does not end the document.
    bool continued = !strip && chance(30);
    std::string first = continued ? "x\\\n" + delimiter + "\n" : "";
    std::string shownFirst = continued ? "x" + delimiter + "\n" : "";
    std::string text = std::string("cat <<") + (strip ? "-" : "") + delimiter + "\n" + first + indent +
                       before + core + after + "\n" + later + indent + delimiter;
    return {text, [=](const std::string& v) { return shownFirst + before + v + shownAfter + "\n" + later; }};
  }

  // A quoted here-document: the value itself in its line, checked against the delimiter.
  Piece quotedHereDocument() {
    bool strip = chance(40);
    std::string delimiter = pick({"EOF", "E", "END"});
    std::string quoted = pick({"'" + delimiter + "'", "\"" + delimiter + "\"", "\\" + delimiter});
    std::string indent = strip ? "\t" : "";
    std::string before = pick({"", "", "<", " ", "it's "}), after = pick({"", "", ">", " ", "$(x)"});
    std::string later = chance(50) ? "touch " + canary_ + "\n" : "";
    // Nothing continues a line there.
    std::string first = chance(30) ? "x\\\n" : "";
    std::string text = std::string("cat <<") + (strip ? "-" : "") + quoted + "\n" + first + indent + before +
                       "{params}" + after + "\n" + later + indent + delimiter;
    Piece p{text, [=](const std::string& v) { return first + before + v + after + "\n" + later; }};
    p.hereLines.push_back({indent + before, after, delimiter, strip});
    return p;
  }

  Piece arithmetic() {
    std::string expression =
        pick({"$(( {params} + 0 ))", "$(( ({params}) * 1 + (1 << 0) - 1 ))", "$((0+{params}))"});
    bool quoted = chance(50);
    Piece p{"printf '%s' " + std::string(quoted ? "\"" : "") + expression + (quoted ? "\"" : ""),
            [](const std::string& v) { return arithmeticValue(v); }};
    p.arithmetic = true;
    return p;
  }

  // Text between the probes that runs, prints nothing and may hold placeholders too.
  Piece decoy() {
    switch (below(5)) {
      case 0:
        return {": \"it's\" ')' # {params} '", nullptr};
      case 1:
        return {"echo ')' \"$(echo '(')\" > /dev/null", nullptr};
      case 2: {
        Piece p{": <<'X'\nit's {params} $(touch " + canary_ + ")\nX", nullptr};
        p.hereLines.push_back({"it's ", " $(touch " + canary_ + ")", "X"});
        return p;
      }
      case 3:
        return {"y=$(( 1 << 2 ))", nullptr};
      default:
        return {": \"${UNSET_QX:-{params}}\" '{params}' {params} \\\n  \"$(: {params})\"", nullptr};
    }
  }

  std::mt19937 rng_;
  std::string canary_;
};

// The case texts the faults were found with, each run against every fixed value.
std::vector<Template> reproducers(const std::string& canary) {
  auto one = [](Piece p) {
    Template t;
    t.text = "{\n" + p.text + "\n} > o1";
    t.probes.push_back(std::move(p));
    return t;
  };
  auto line = [](const std::string& v) { return v + "\n"; };
  const std::string later = "touch " + canary + "\n";
  Piece quoted{"cat <<'EOF'\n{params}\n" + later + "EOF",
               [=](const std::string& v) { return v + "\n" + later; }};
  quoted.hereLines.push_back({"", "", "EOF"});
  Piece inSubstitution{"printf '%s\\n' \"$(cat <<'EOF'\n{params}\nEOF\n)\"", line};
  inSubstitution.hereLines.push_back({"", "", "EOF", false, true});
  // As found, with printf for echo (which reads backslashes and -n in the value) and the case's
  // command printing what it is given.
  return {
      one({"printf '%s\\n' \"$(case a in a) printf '%s' {params};; esac)\"", line}),
      one({"cat <<EOF\n{params}\n" + later + "EOF", [=](const std::string& v) { return v + "\n" + later; }}),
      one(quoted),
      one(inSubstitution),
      one({"printf '%s\\n' \"$(cat <<EOF\n{params}\nEOF\n)\"", line}),
      one({"printf '%s' \"${x:-{params}}\"", around("", "")}),
  };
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
    std::vector<std::string> allowed = refusals(*c.t, handed);
    if (!prepared) {
      if (std::ranges::find(allowed, prepared.error().message) == allowed.end()) {
        fail(c, "", "refused: " + prepared.error().message);
      }
      return;
    }
    if (!allowed.empty()) return fail(c, prepared->line, "ran, but must be refused: " + allowed.front());
    if (prepared->parameter != handed) return fail(c, prepared->line, "the environment's value differs");
    for (const Shell& shell : shells_) run(c, *prepared, handed, shell, index);
  }

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  static std::vector<std::string> refusals(const Template& t, const std::string& v) {
    std::vector<std::string> out;
    auto scan = [&](const Piece& p) {
      if (p.arithmetic && !wholeNumber(v)) out.emplace_back(kParamsNotAWholeNumber);
      for (const QuotedHereLine& l : p.hereLines) {
        if (l.endsDocument(v)) out.emplace_back(kParamsEndHereDocument);
      }
    };
    std::ranges::for_each(t.probes, scan);
    std::ranges::for_each(t.decoys, scan);
    return out;
  }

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
  // Sized to finish well inside a minute of two cores: every case starts both shells, and the
  // generated texts start many subshells each.
  for (int i = 0; i < 110; ++i) templates.push_back(generator.make());
  std::vector<Case> cases;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    std::vector<std::string> values = i < fixed ? generator.hostileValues() : generator.valuesFor();
    for (std::string& v : values) {
      if (!asHanded(v).empty()) cases.push_back({&templates[i], std::move(v)});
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
  EXPECT_GT(cases.size(), 1000u);
}

}  // namespace
}  // namespace quobex::runner
