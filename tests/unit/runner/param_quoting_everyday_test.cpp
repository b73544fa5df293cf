// The judge stays useful: everyday texts are accepted, and under dash and bash (each as "sh")
// each writes exactly what it says with a value of blanks, quotes, & and * in place (or a number,
// for the texts with arithmetic), prints nothing else and ends with 0.
#include <gtest/gtest.h>

#include <iostream>

#include "everyday_texts.h"
#include "shell_runs.h"

namespace quobex::runner {
namespace {

namespace srun = shellruns;
namespace ed = everyday;

TEST(EverydayQuotingTest, EverydayTextsAreAcceptedAndHandTheValueExactly) {
  testing::TempDir tmp;
  std::vector<srun::ShellAsSh> shells;
  if (std::optional<std::string> missing = srun::linkShells(tmp / "shells", shells)) {
    QUOBEX_SKIP_MISSING(*missing << " is not installed");
  }
  const std::vector<ed::EverydayText> texts = ed::everydayTexts();
  ASSERT_GE(texts.size(), 40u);
  const std::string locale = srun::utf8Locale().name;
  std::vector<std::string> failures(texts.size());
  srun::inParallel(texts.size(), [&](std::size_t i) {
    const ed::EverydayText& t = texts[i];
    const std::string& value = t.number ? ed::kEverydayNumber : ed::kEverydayValue;
    Result<PreparedLine> prepared = srun::prepareUnder(t.text, value, locale);
    if (!prepared) {
      failures[i] = "refused: " + prepared.error().message;
      return;
    }
    for (const srun::ShellAsSh& shell : shells) {
      std::filesystem::path dir = tmp / ("e" + std::to_string(i) + shell.name);
      srun::RunResult r = srun::runPrepared(shell, *prepared, dir, dir.string() + ".c", locale, "");
      auto o = r.files.find("o");
      std::string got = o == r.files.end() ? "(no file)" : o->second;
      if (r.exitCode != 0 || !r.output.empty() || got != t.writes(value)) {
        failures[i] += shell.name + ": exit " + std::to_string(r.exitCode.value_or(-1)) + ", printed [" + r.output +
                       "], o holds [" + got + "], not [" + t.writes(value) + "]\n  prepared: " + prepared->line + "\n";
      }
    }
  });
  std::size_t failed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (failures[i].empty()) continue;
    ++failed;
    ADD_FAILURE() << texts[i].text << "\n  " << failures[i];
  }
  std::string figures = "everyday texts: " + std::to_string(texts.size()) + ", accepted and exact under dash and bash: " +
                        std::to_string(texts.size() - failed);
  std::cout << figures << "\n";
  RecordProperty("everyday_figures", figures);
}

}  // namespace
}  // namespace quobex::runner
