#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace quobex::files {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheWritersRegularFiles) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path outside = elsewhere / "keep.json";
  writeAll(outside, "outside");

  enum class Kind { File, Symlink, Folder };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {".config.json-a1B2c3.tmp", Kind::File, true},
      {".schedules.json-000000.tmp", Kind::File, true},
      {".trusted-devices-ZzYy09.tmp", Kind::File, true},  // the device store's own prefix
      {"..hidden-abcdef.tmp", Kind::File, true},
      {".a-abcdef.tmp", Kind::File, true},
      {".link.json-a1B2c3.tmp", Kind::Symlink, false},
      {".dir.json-a1B2c3.tmp", Kind::Folder, false},
      {"config.json", Kind::File, false},
      {"config.json.bak", Kind::File, false},
      {"config.json-a1B2c3.tmp", Kind::File, false},         // no leading dot
      {".config.json-a1B2c.tmp", Kind::File, false},         // five random characters
      {".config.json-a1B2c3d.tmp", Kind::File, false},       // seven
      {".config.json_a1B2c3.tmp", Kind::File, false},        // no dash
      {".config.json-a1B2c_.tmp", Kind::File, false},        // not a letter or digit
      {".config.json-a1B2\xc3\xa9.tmp", Kind::File, false},  // six bytes, not six letters
      {".config.json-a1B2c3.TMP", Kind::File, false},
      {".config.json-a1B2c3.tmp~", Kind::File, false},
      {".config.json-a1B2c3.tmp.bak", Kind::File, false},
      {".-a1B2c3.tmp", Kind::File, false},  // no name before the dash
      {"-a1B2c3.tmp", Kind::File, false},
      {".tmp", Kind::File, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    switch (c.kind) {
      case Kind::File:
        writeAll(p, "left over");
        break;
      case Kind::Symlink:
        fs::create_symlink(outside, p);
        break;
      case Kind::Folder:
        fs::create_directory(p);
        writeAll(p / ".inner.json-a1B2c3.tmp", "not searched");  // not recursive
        break;
    }
  }

  Result<int> removed = removeStaleTemporaries(dir.path());
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  std::set<std::string> want;
  int wantRemoved = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(isAtomicTempName(c.name), c.removed || c.kind != Kind::File) << c.name;
    if (c.removed) {
      ++wantRemoved;
    } else {
      want.insert(c.name);
    }
  }
  EXPECT_EQ(*removed, wantRemoved);
  EXPECT_EQ(namesIn(dir.path()), want);
  EXPECT_EQ(readAll(outside), "outside");
  EXPECT_EQ(readAll(dir / ".dir.json-a1B2c3.tmp" / ".inner.json-a1B2c3.tmp"), "not searched");

  // Nothing left to remove.
  EXPECT_EQ(removeStaleTemporaries(dir.path()), 0);
}

TEST(RemoveStaleTemporaries, AFolderThatCannotBeListedIsAnError) {
  TempDir dir;
  writeAll(dir / "file", "x");
  const fs::path cases[] = {dir / "missing", dir / "file"};
  for (const fs::path& p : cases) {
    Result<int> r = removeStaleTemporaries(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_NE(r.error().message.find(p.string()), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(removeStaleTemporaries(dir / "missing").error().is(ErrorKind::NotFound));
}

// A writer killed in the middle of writing (here by the file-size limit, which holds for root as
// well) leaves its temporary file; the old file stays whole, and the leftover is recognised.
TEST(RemoveStaleTemporaries, FindsWhatAKilledWriterLeft) {
  struct Case {
    const char* name;
    WriteOptions opts;
  };
  const Case cases[] = {
      {"default", {}},
      {"device store", {.tempPrefix = ".trusted-devices-", .tempSuffix = ".tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "config.json";
    writeAll(target, "old");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      struct rlimit small = {1024, 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, SIG_DFL);
      (void)writeAtomic(target, std::string(64 * 1024, 'k'), c.opts);
      ::_exit(0);  // not reached: the write past the limit ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    std::set<std::string> names = namesIn(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string leftover =
        *std::find_if(names.begin(), names.end(), [](const std::string& n) { return n != "config.json"; });
    EXPECT_TRUE(isAtomicTempName(leftover)) << leftover;
    EXPECT_EQ(fs::file_size(dir / leftover), 1024u);

    EXPECT_EQ(removeStaleTemporaries(dir.path()), 1);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"config.json"});
    EXPECT_EQ(readAll(target), "old");
  }
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// The folders made for a file, its missing parents included, are the user's alone whatever the
// umask would let through, while the file gets its own mode; folders that exist keep theirs.
TEST(WriteAtomic, MakesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
  testing::ScopedUmask open(0);
  TempDir dir;
  const fs::path kept = dir / "kept";
  fs::create_directory(kept);
  fs::permissions(kept, fs::perms(0755));
  const fs::path file = kept / "a" / "b" / "schedules.json";

  ASSERT_TRUE(writeAtomic(file, "[]", {.mode = 0644, .createDir = true}));
  EXPECT_EQ(permsOf(file), fs::perms(0644));
  EXPECT_EQ(permsOf(kept / "a" / "b"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(kept / "a"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(kept), fs::perms(0755));

  // makeDirs alone, over a chain of which only the top exists (and is open to all).
  fs::permissions(kept, fs::perms(0777));
  ASSERT_TRUE(makeDirs(kept / "c" / "d", kPrivateDirMode));
  EXPECT_EQ(permsOf(kept / "c"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(kept / "c" / "d"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(kept), fs::perms(0777));
  // A second call changes nothing that is there.
  fs::permissions(kept / "c", fs::perms(0750));
  ASSERT_TRUE(makeDirs(kept / "c" / "d", kPrivateDirMode));
  EXPECT_EQ(permsOf(kept / "c"), fs::perms(0750));
}

}  // namespace
}  // namespace quobex::files
