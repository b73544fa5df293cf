// Peak memory of opening a 15 MiB import file (the host's side of OpenImportData: read, decode,
// check, encode again for the page), against a baseline measured in the same run: reading the file
// and parsing it as JSON, no more. Each runs in a fresh process; printed is how far its peak
// resident set grew, in MiB, as a multiple of the file's size and of the baseline.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/local_data/import_export.h"
#include "app/page/transfer_ops.h"
#include "base/files.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using namespace quobex;

// A line of /proc/self/status in KiB ("VmHWM:", "VmRSS:").
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// How many KiB the peak resident set grew in a fresh process of this program (so no heap of the
// set-up is reused) running one side: "base" or "open".
long peakGrowthKiB(const fs::path& file, const char* side) {
  const std::string command =
      "/proc/" + std::to_string(getpid()) + "/exe " + side + " '" + file.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  long growth = -1;
  if (std::fscanf(p, "%ld", &growth) != 1) growth = -1;
  pclose(p);
  return growth;
}

int measure(const std::string& side, const fs::path& file) {
  const long start = statusKiB("VmRSS:");
  bool ok = false;
  if (side == "base") {
    auto bytes = files::readFile(file);
    ok = bytes && json::parse(*bytes).has_value();
  } else {
    ok = app::readImportFile(file).has_value();
  }
  std::printf("%ld\n", ok ? statusKiB("VmHWM:") - start : -1);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return measure(argv[1], argv[2]);
  const fs::path dir = fs::temp_directory_path() / ("quobex-bench-import-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "import.json";

  // Commands like a real export's, about 480 bytes each, to just under 15 MiB.
  std::vector<models::Command> commands;
  std::size_t size = 0;
  for (int i = 0; size < (15u << 20) - 4096; ++i) {
    models::Command c{.id = "0D5C2B1E-7A4F-4E0B-9C33-" + std::to_string(100000000000 + i),
                      .name = "Command number " + std::to_string(i),
                      .command = "printf '%s\\n' \"$(date)\" && echo finished step " + std::to_string(i),
                      .voice = "run command " + std::to_string(i),
                      .kind = "command",
                      .isEnabled = true,
                      .lastResponse = "finished step " + std::to_string(i)};
    size += json::encodeIndent(c).size() + 6;
    commands.push_back(std::move(c));
  }
  std::string text = app::encodePortableImportExport(commands, {});
  // The estimate leaves out the indentation of the list: trim to just under 15 MiB.
  while (text.size() > (15u << 20)) {
    commands.resize(commands.size() * ((15u << 20) - 65536) / text.size());
    text = app::encodePortableImportExport(commands, {});
  }
  commands.clear();
  commands.shrink_to_fit();
  if (auto r = files::writeAtomic(file, text, {.mode = 0600}); !r) {
    std::fprintf(stderr, "write: %s\n", r.error().message.c_str());
    return 1;
  }
  const double mib = static_cast<double>(text.size()) / (1 << 20);

  const long base = peakGrowthKiB(file, "base");
  const long open = peakGrowthKiB(file, "open");
  std::printf("import file: %.1f MiB\n", mib);
  std::printf("%-36s %8.1f MiB  x%5.2f of the file\n", "baseline: read and parse", base / 1024.0,
              base / 1024.0 / mib);
  std::printf("%-36s %8.1f MiB  x%5.2f of the file  x%5.2f vs baseline\n", "open import file (host side)",
              open / 1024.0, open / 1024.0 / mib, static_cast<double>(open) / base);
  fs::remove_all(dir);
  return base > 0 && open > 0 ? 0 : 1;
}
