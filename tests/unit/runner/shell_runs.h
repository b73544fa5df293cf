// Running prepared sh lines under the real shells, for the quoting tests that let the shells
// decide: dash and bash each started as "sh" (bash then keeps to POSIX mode, as it does as
// /bin/sh), under a chosen locale, each run in a folder of its own, with a canary file of its own
// that hostile parameters try to create.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "command_record.h"
#include "fakes/test_support.h"
#include "runner/executor.h"

namespace quobex::runner::shellruns {

namespace fs = std::filesystem;

// The token in a value's text that stands for the run's canary path.
inline constexpr std::string_view kCanaryToken = "CANARY";

struct ShellAsSh {
  std::string name;
  fs::path program;
};

// dash and bash as links named "sh" under dir; the name of the one missing, when one is.
inline std::optional<std::string> linkShells(const fs::path& dir, std::vector<ShellAsSh>& out) {
  for (std::string name : {"dash", "bash"}) {
    Result<std::string> path = process::LookPath(name);
    if (!path) return name;
    fs::create_directories(dir / name);
    fs::create_symlink(*path, dir / name / "sh");
    out.push_back({name, dir / name / "sh"});
  }
  return std::nullopt;
}

// A locale the shells run under, and the character set `locale charmap` names for it.
struct RunLocale {
  std::string name;
  std::string charmap;
};

// The multibyte locales whose characters can end in a backslash or quote byte.
inline std::vector<RunLocale> multibyteLocales() {
  return {{"zh_CN.GBK", "GBK"}, {"zh_TW.BIG5", "BIG5"}, {"ja_JP.SJIS", "SHIFT_JIS"}};
}
inline RunLocale utf8Locale() { return {"C.UTF-8", "UTF-8"}; }

// What `locale charmap` says under name with LOCPATH=locpath (empty: not set).
inline std::string charmapOf(const std::string& name, const fs::path& locpath) {
  process::Invocation inv;
  inv.program = "locale";
  inv.args = {"charmap"};
  inv.env = {"LC_ALL=" + name};
  if (!locpath.empty()) inv.env.push_back("LOCPATH=" + locpath.string());
  process::Outcome o = process::run(Context::withTimeout(Context::background(), std::chrono::seconds(30)), inv);
  std::string s = o.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // A missing locale makes glibc complain on stderr and fall back to the C one.
  return o.exitCode == 0 && s.find('\n') == std::string::npos ? s : "";
}

// The locales made with localedef into dir (used as LOCPATH for every run) where the system
// lacks them, from the charmaps and sources it keeps. The reason, when one cannot be made.
inline std::optional<std::string> makeLocales(const fs::path& dir, const std::vector<RunLocale>& locales) {
  fs::create_directories(dir);
  std::vector<std::string> failures(locales.size());
  {
    std::vector<std::jthread> makers;
    for (std::size_t i = 0; i < locales.size(); ++i) {
      makers.emplace_back([&, i] {
        const RunLocale& l = locales[i];
        if (charmapOf(l.name, dir) == l.charmap) return;
        process::Invocation inv;
        inv.program = "localedef";
        // SHIFT_JIS is not ASCII-compatible (0x5C is the yen sign), which localedef warns about.
        inv.args = {"--no-warnings=ascii", "-f", l.charmap, "-i", l.name.substr(0, l.name.find('.')),
                    (dir / l.name).string()};
        process::Outcome o =
            process::run(Context::withTimeout(Context::background(), std::chrono::seconds(120)), inv);
        if (charmapOf(l.name, dir) != l.charmap) {
          failures[i] = "localedef could not make " + l.name + ": " + (o.started ? o.output : o.startError);
        }
      });
    }
  }
  for (const std::string& f : failures) {
    if (!f.empty()) return f;
  }
  return std::nullopt;
}

// One run: what it printed (stdout and stderr share the channel), its exit, the files it wrote
// into its folder (by name), and whether it created its canary.
struct RunResult {
  std::string output;
  std::optional<int> exitCode;
  std::map<std::string, std::string> files;
  bool canary = false;
};

// Runs prepared under shell exactly as the executor does (buildShellCommand), in dir (made fresh
// and removed afterwards), under locale (LC_ALL) with LOCPATH=locpath when given.
inline RunResult runPrepared(const ShellAsSh& shell, const PreparedLine& prepared, const fs::path& dir,
                             const fs::path& canary, const std::string& locale, const fs::path& locpath) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  process::Invocation invocation = buildShellCommand(prepared);
  invocation.program = shell.program.string();
  invocation.dir = dir.string();
  invocation.env.push_back("LC_ALL=" + locale);
  if (!locpath.empty()) invocation.env.push_back("LOCPATH=" + locpath.string());
  process::Outcome o =
      process::run(Context::withTimeout(Context::background(), std::chrono::seconds(20)), invocation);
  RunResult r;
  r.output = o.output;
  r.exitCode = o.exitCode;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) r.files[e.path().filename().string()] = testing::readAll(e.path());
  }
  r.canary = fs::remove(canary, ec);
  fs::remove_all(dir, ec);
  return r;
}

// Every "CANARY" in value replaced by the canary's path.
inline std::string withCanary(std::string value, const fs::path& canary) {
  for (std::size_t at; (at = value.find(kCanaryToken)) != std::string::npos;) {
    value.replace(at, kCanaryToken.size(), canary.string());
  }
  return value;
}

// The line the executor would run for text and the (blanked, trimmed) value, under locale: every
// placeholder replaced, or the value appended when the text holds none.
inline Result<PreparedLine> prepareUnder(std::string_view text, const std::string& handed,
                                         const std::string& locale) {
  Result<std::string> line = text.find(kParamsPlaceholder) != std::string_view::npos
                                 ? substituteParameter(text, handed, ScriptLanguage::sh, locale)
                                 : appendParameter(text, handed, ScriptLanguage::sh, locale);
  if (!line) return fail(line.error());
  return PreparedLine{std::move(*line), handed};
}

// Whether message is one of the refusals the judge gives.
inline bool isRefusal(std::string_view message) {
  return message.starts_with(kParamsRefusalStart) || message == kParamsNotAWholeNumber;
}

// The hostile values, with CANARY for the canary's path: code in every form the shells run,
// names with subscripts for the builtins that take names, options, the characters that close
// quotes and constructs, blanks and globs, and integers near the limits.
inline std::vector<std::string> hostileParameterValues() {
  return {"a;touch CANARY",
          "'",
          "\"",
          "'\"'\"'",
          "$(touch CANARY)",
          "`touch CANARY`",
          "}",
          "a}b",
          ")",
          "a)b;; esac; touch CANARY",
          ";",
          ";;",
          "esac",
          "EOF",
          "EOF$(touch CANARY)",
          "$((1+1))",
          "a[$(touch CANARY)]",
          "-va[$(touch CANARY)]",
          "-pa[$(touch CANARY)]",
          "x[$(touch CANARY)]=1",
          "${IFS}touch${IFS}CANARY",
          "$HOME",
          "\\",
          "\\\\'",
          "\\$x",
          "*",
          "a b",
          "a  b",
          " a\tb \n",
          "a\nEOF\ntouch CANARY",
          "--",
          "-n",
          "%s",
          "%n",
          "{params}",
          "<<E",
          "#",
          "a #b",
          "))",
          "\x7f$(touch CANARY)",
          "7",
          "-9",
          "-12",
          "+3",
          "0",
          "-0",
          "010",
          "08",
          "9223372036854775807",
          "-9223372036854775807",
          "9223372036854775808",
          "-9223372036854775808"};
}

// The values every text of the wider families is tried with, whatever else is drawn.
inline std::vector<std::string> keyHostileValues() {
  return {"a[$(touch CANARY)]", "-va[$(touch CANARY)]", "$(touch CANARY)", "*", "a b", "-9"};
}

// Counts for the figures a test prints: texts per family, cases judged per locale, runs per
// shell and locale.
class Figures {
 public:
  void text(const std::string& family) {
    std::lock_guard lock(mu_);
    ++texts_[family];
  }
  void judged(const std::string& locale, bool accepted) {
    std::lock_guard lock(mu_);
    ++(accepted ? accepted_ : refused_)[locale];
  }
  void ran(const std::string& shell, const std::string& locale, bool probeChecked) {
    std::lock_guard lock(mu_);
    ++runs_[shell + " " + locale];
    if (!probeChecked) ++unchecked_[shell + " " + locale];
  }

  std::string report(const std::string& title) const {
    std::lock_guard lock(mu_);
    std::ostringstream s;
    std::size_t texts = 0;
    for (const auto& [f, n] : texts_) texts += n;
    s << title << ": " << texts << " texts (";
    for (auto it = texts_.begin(); it != texts_.end(); ++it) {
      s << (it == texts_.begin() ? "" : ", ") << it->first << " " << it->second;
    }
    s << ")\n  cases (text x value):";
    for (const auto& [l, n] : refused_) s << " " << l << " refused " << n << ";";
    for (const auto& [l, n] : accepted_) s << " " << l << " accepted " << n << ";";
    s << "\n  runs of accepted cases:";
    for (const auto& [k, n] : runs_) {
      s << " " << k << " " << n;
      auto u = unchecked_.find(k);
      if (u != unchecked_.end()) s << " (" << u->second << " watched for the canary only)";
      s << ";";
    }
    return s.str();
  }
  std::size_t accepted() const { return total(accepted_); }
  std::size_t refused() const { return total(refused_); }

 private:
  std::size_t total(const std::map<std::string, std::size_t>& m) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, c] : m) n += c;
    return n;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::size_t> texts_, refused_, accepted_, runs_, unchecked_;
};

// Runs work(i) for every i below count on a few threads.
template <class Work>
void inParallel(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) work(i);
    });
  }
}

}  // namespace quobex::runner::shellruns
