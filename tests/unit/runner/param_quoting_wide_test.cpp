// Texts past the grammar the quoting proves, and the texts its faults were found with, judged
// and then run under dash and bash (each as "sh") with hostile values. The shells decide: a case
// is right when the text is refused (any refusal: which reason is not predicted here), or when
// it runs, no value created its canary, and each probe the shell reaches holds exactly the value
// as one unsplit, unglobbed argument. Whether a shell reaches a text's probe is asked of the
// shell itself first, with the placeholder written as a plain word; a text that changes its own
// reading (a locale it switches to) must reach it in every shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <tuple>
#include <sstream>

#include "shell_runs.h"
#include "wide_texts.h"

namespace quobex::runner {
namespace {

namespace sr = shellruns;
namespace wt = widetexts;

bool holdsNonAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

std::string withPlainWord(std::string text, const std::string& word) {
  for (std::size_t at; (at = text.find(kParamsPlaceholder)) != std::string::npos;) {
    text.replace(at, kParamsPlaceholder.size(), word);
  }
  return text;
}

// The texts, the values, the locales and the shells of one test, and what it found.
class WideRun {
 public:
  WideRun(std::filesystem::path work, std::vector<sr::ShellAsSh> shells, std::filesystem::path locpath, unsigned seed)
      : work_(std::move(work)), shells_(std::move(shells)), locpath_(std::move(locpath)), seed_(seed) {}

  struct Item {
    const wt::WideText* text;
    std::string value;  // with CANARY for the canary's path
    std::string locale;
  };

  // Asks each shell whether it reaches the probe of each text under each locale it runs under.
  void askReach(const std::vector<wt::WideText>& texts, const std::vector<std::string>& locales) {
    std::vector<std::pair<const wt::WideText*, std::string>> jobs;
    for (const wt::WideText& t : texts) {
      figures_.text(t.family);
      if (!t.probe || t.probeRequired) continue;
      for (const std::string& l : locales) jobs.push_back({&t, l});
    }
    sr::inParallel(jobs.size(), [&](std::size_t i) {
      auto [t, locale] = jobs[i];
      PreparedLine plain{withPlainWord(t->text, t->sample), std::nullopt};
      for (const sr::ShellAsSh& shell : shells_) {
        std::filesystem::path dir = work_ / ("r" + std::to_string(i) + shell.name);
        sr::RunResult r = sr::runPrepared(shell, plain, dir, dir.string() + ".c", locale, locpath_);
        std::optional<std::string> want = t->probe(t->sample);
        auto p = r.files.find("p");
        if (want && p != r.files.end() && p->second == *want) {
          std::lock_guard lock(mu_);
          reached_.insert({t, shell.name, locale});
        }
      }
    });
  }

  void check(const Item& item, std::size_t index) {
    const std::filesystem::path canary = work_ / ("c" + std::to_string(index));
    const std::string handed = asHanded(sr::withCanary(item.value, canary));
    if (handed.empty()) return;
    const wt::WideText& t = *item.text;
    Result<PreparedLine> prepared = sr::prepareUnder(t.text, handed, item.locale);
    figures_.judged(item.locale, static_cast<bool>(prepared));
    if (!prepared) {
      if (!sr::isRefusal(prepared.error().message)) fail(item, "", "refused with an unknown message: " + prepared.error().message);
      return;
    }
    if (!localeKeepsBytes(item.locale) && holdsNonAscii(t.text)) {
      return fail(item, prepared->line, "accepted a text with bytes above 0x7F under " + item.locale);
    }
    std::optional<std::string> want;
    if (t.probe) {
      want = t.probe(handed);
      if (!want) return fail(item, prepared->line, "accepted a value arithmetic cannot take");
    }
    for (const sr::ShellAsSh& shell : shells_) {
      std::filesystem::path dir = work_ / ("d" + std::to_string(index) + shell.name);
      sr::RunResult r = sr::runPrepared(shell, *prepared, dir, canary, item.locale, locpath_);
      bool probed = t.probe && (t.probeRequired || reaches(t, shell.name, item.locale));
      figures_.ran(shell.name, item.locale, probed);
      std::string problem;
      if (r.canary) problem = "THE CANARY WAS CREATED";
      auto p = r.files.find("p");
      if (probed && (p == r.files.end() || p->second != *want)) {
        problem += (problem.empty() ? "" : "; ") + std::string("p holds [") +
                   (p == r.files.end() ? "(no file: the probe was not reached)" : p->second) + "], not [" + *want +
                   "]";
      }
      if (!problem.empty()) fail(item, prepared->line, shell.name + ": " + problem + "\n  printed: " + r.output);
    }
  }

  const std::vector<std::string>& failures() const { return failures_; }
  const sr::Figures& figures() const { return figures_; }

 private:
  bool reaches(const wt::WideText& t, const std::string& shell, const std::string& locale) {
    std::lock_guard lock(mu_);
    return reached_.contains({&t, shell, locale});
  }

  void fail(const Item& item, const std::string& prepared, const std::string& what) {
    std::ostringstream s;
    s << "seed " << seed_ << ", " << item.text->family << ", " << item.locale << ": " << what << "\n  value: ["
      << item.value << "]\n  text:\n"
      << item.text->text << "\n  prepared:\n"
      << prepared;
    std::lock_guard lock(mu_);
    failures_.push_back(s.str());
    ++failingTexts_[item.text->text];
  }

  std::filesystem::path work_;
  std::vector<sr::ShellAsSh> shells_;
  std::filesystem::path locpath_;
  unsigned seed_;
  sr::Figures figures_;
  std::mutex mu_;
  std::set<std::tuple<const wt::WideText*, std::string, std::string>> reached_;
  std::vector<std::string> failures_;
  std::map<std::string, std::size_t> failingTexts_;

 public:
  // Each text that failed, once, with how many of its cases did.
  std::string failingTexts() const {
    std::ostringstream s;
    for (const auto& [text, n] : failingTexts_) s << "  " << n << " case(s) of:\n    " << text << "\n";
    return s.str();
  }
};

unsigned wideSeed() {
  const char* given = std::getenv("QUOBEX_QUOTING_SEED");
  return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20250307u;
}

void reportFailures(const WideRun& run, std::size_t cases) {
  const std::vector<std::string>& failures = run.failures();
  for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 12); ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u) << "of " << cases << " cases; the texts that failed:\n" << run.failingTexts();
}

class WideQuotingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> missing = sr::linkShells(tmp_ / "shells", shells_)) {
      QUOBEX_SKIP_MISSING(*missing << " is not installed");
    }
  }
  // The private locales, made once for the suite where the system lacks them (localedef takes
  // seconds); the test is skipped when they cannot be made.
  void makeLocales() {
    if (!process::LookPath("localedef") || !process::LookPath("locale")) {
      QUOBEX_SKIP_MISSING("localedef is not installed");
    }
    static testing::TempDir folder;
    static const std::optional<std::string> why = sr::makeLocales(folder / "locales", sr::multibyteLocales());
    if (why) QUOBEX_SKIP_MISSING(*why);
    locpath_ = folder / "locales";
  }
  void print(const WideRun& run, const std::string& title, const std::string& key) {
    std::string figures = run.figures().report(title);
    std::cout << figures << "\n";
    RecordProperty(key, figures);
  }

  testing::TempDir tmp_;
  std::vector<sr::ShellAsSh> shells_;
  std::filesystem::path locpath_;
};

// Reserved words after prefixes, line continuations, functions, option-parsing builtins, names
// and options from expansions, attached options, extglob, declarations and arithmetic: generated
// texts, each with the values that matter most, some drawn from the fixed list and random ones.
TEST_F(WideQuotingTest, TextsPastTheGrammarAreRefusedOrHandTheValueExactly) {
  if (HasFatalFailure() || IsSkipped()) return;
  std::filesystem::create_directory(tmp_ / "runs");
  const unsigned seed = wideSeed();
  wt::WideTextGenerator generator(seed);
  // Sized to stay well inside a minute of two cores if the judge accepted every case: each
  // accepted case starts both shells.
  std::vector<wt::WideText> texts = generator.make(14);
  WideRun run(tmp_ / "runs", shells_, "", seed);
  const std::string locale = sr::utf8Locale().name;
  run.askReach(texts, {locale});

  std::mt19937 rng(seed);
  std::vector<std::string> fixed = sr::hostileParameterValues();
  std::vector<WideRun::Item> items;
  for (const wt::WideText& t : texts) {
    std::vector<std::string> values = sr::keyHostileValues();
    for (int i = 0; i < 4; ++i) values.push_back(fixed[rng() % fixed.size()]);
    static const char* tokens[] = {"'", "\"", "$", "(", ")", "{", "}", "`", ";", "|", "&", "<", ">", "#", "\\",
                                   " ", "*", "?", "[", "]", "!", "=", "-", "-v", "-p", "x", "esac", "$(touch CANARY)"};
    for (int i = 0; i < 2; ++i) {
      std::string v;
      for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) v += tokens[rng() % std::size(tokens)];
      values.push_back(v);
    }
    for (std::string& v : values) items.push_back({&t, std::move(v), locale});
  }
  sr::inParallel(items.size(), [&](std::size_t i) { run.check(items[i], i); });
  print(run, "wider families", "wide_figures");
  reportFailures(run, items.size());
  EXPECT_GT(items.size(), 1000u);
}

// The texts the faults were found with, each with every fixed value; the CJK ones also under
// GBK, Big5 and Shift JIS, where a text with a byte above 0x7F must be refused.
TEST_F(WideQuotingTest, TheFoundTextsAreRefusedOrHandTheValueExactly) {
  makeLocales();
  if (HasFatalFailure() || IsSkipped()) return;
  std::filesystem::create_directory(tmp_ / "runs");
  std::vector<wt::WideText> texts = wt::foundTexts();
  std::vector<std::string> locales = {sr::utf8Locale().name};
  for (const sr::RunLocale& l : sr::multibyteLocales()) locales.push_back(l.name);
  WideRun run(tmp_ / "runs", shells_, locpath_, 0);
  run.askReach(texts, locales);
  std::vector<WideRun::Item> items;
  for (const wt::WideText& t : texts) {
    for (const std::string& l : locales) {
      if (!t.nonAscii && l != locales.front()) continue;
      for (const std::string& v : sr::hostileParameterValues()) items.push_back({&t, v, l});
    }
  }
  sr::inParallel(items.size(), [&](std::size_t i) { run.check(items[i], i); });
  print(run, "found texts", "found_figures");
  reportFailures(run, items.size());
}

// CJK characters before backslashes and quotes under each multibyte locale and UTF-8, and texts
// that switch their own locale to a multibyte one, run under UTF-8.
TEST_F(WideQuotingTest, MultibyteLocalesNeverMisplaceTheValue) {
  makeLocales();
  if (HasFatalFailure() || IsSkipped()) return;
  std::filesystem::create_directory(tmp_ / "runs");
  const unsigned seed = wideSeed();
  wt::WideTextGenerator generator(seed);
  std::vector<wt::WideText> texts = generator.makeMultibyte(24);
  std::vector<wt::WideText> switching = generator.makeLocaleSwitch();
  std::vector<std::string> locales = {sr::utf8Locale().name};
  for (const sr::RunLocale& l : sr::multibyteLocales()) locales.push_back(l.name);
  WideRun run(tmp_ / "runs", shells_, locpath_, seed);
  run.askReach(texts, locales);
  run.askReach(switching, {locales.front()});
  std::vector<WideRun::Item> items;
  for (const wt::WideText& t : texts) {
    for (const std::string& l : locales) {
      for (const std::string& v : sr::keyHostileValues()) items.push_back({&t, v, l});
      items.push_back({&t, "it's a \"b\" & *", l});
    }
  }
  for (const wt::WideText& t : switching) {
    for (const std::string& v : sr::hostileParameterValues()) items.push_back({&t, v, locales.front()});
  }
  sr::inParallel(items.size(), [&](std::size_t i) { run.check(items[i], i); });
  print(run, "multibyte locales", "multibyte_figures");
  reportFailures(run, items.size());
}

}  // namespace
}  // namespace quobex::runner
