#include "config/cached_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fakes/test_support.h"

namespace quobex::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using testing::TempDir;
using testing::writeAll;

std::string Settings(std::string_view name) {
  return R"({"apiKeys":["k"],"name":")" + std::string(name) + R"("})";
}

// A file held in memory: its identity and bytes are whatever the test sets.
struct FakeFile {
  FileIdentity identity{.device = 1, .inode = 2, .size = 30};
  std::optional<FileIdentity> readIdentity() const {
    return unstable ? std::nullopt : std::optional(identity);
  }
  std::string bytes = Settings("one");
  bool unstable = false;  // it changes while it is read
  int reads = 0;
};

struct FakeSetup {
  FakeFile file;
  Clock::time_point now;
  CacheOptions options() {
    return {.stat = [this](const fs::path&) -> Result<FileIdentity> { return file.identity; },
            .read = [this](const fs::path&) -> Result<FileSnapshot> {
              ++file.reads;
              return FileSnapshot{file.readIdentity(), file.bytes};
            },
            .clock = [this] { return now; }};
  }
};

const FileTime kStamp = FileTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7).time_since_epoch());

TEST(CachedLoader, TrustFollowsTheAgeOfTheFileWhenItWasRead) {
  struct Step {
    seconds clock;                          // after the file's stamp
    std::function<void(FakeFile&)> change;  // made before the load
    int wantReads;                          // in total, after the load
    bool wantSamePointer;                   // as the previous load
    const char* wantName;
  };
  auto rewrite = [](std::string name) { return [name](FakeFile& f) { f.bytes = Settings(name); }; };
  struct Case {
    const char* name;
    bool unstable;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an old file is read once",
       false,
       {{seconds(10), nullptr, 1, false, "one"},
        {seconds(11), nullptr, 1, true, "one"},
        {seconds(99), nullptr, 1, true, "one"}}},
      {"a fresh file is read every time; the same bytes keep the version",
       false,
       {{seconds(1), nullptr, 1, false, "one"}, {seconds(1), nullptr, 2, true, "one"}}},
      {"a rewrite within one stamp (identity unchanged) is seen",
       false,
       {{seconds(1), nullptr, 1, false, "one"}, {seconds(1), rewrite("two"), 2, false, "two"}}},
      {"a fresh file is trusted after a read beyond the window",
       false,
       {{seconds(1), nullptr, 1, false, "one"},
        {seconds(3), nullptr, 2, true, "one"},
        {seconds(4), nullptr, 2, true, "one"}}},
      {"a file changing while read is never trusted",
       true,
       {{seconds(10), nullptr, 1, false, "one"}, {seconds(11), nullptr, 2, true, "one"}}},
      {"a file stamped in the future is not trusted",
       false,
       {{seconds(-5), nullptr, 1, false, "one"}, {seconds(-4), nullptr, 2, true, "one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup s;
    s.file.identity.modified = kStamp;
    s.file.identity.changed = kStamp;
    s.file.unstable = c.unstable;
    CachedLoader cache("config.json", s.options());
    std::shared_ptr<const Config> previous;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (step.change) step.change(s.file);
      s.now = Clock::time_point(kStamp.time_since_epoch()) + step.clock;
      auto got = cache.load();
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(s.file.reads, step.wantReads);
      EXPECT_EQ(*got == previous, step.wantSamePointer);
      EXPECT_EQ((*got)->name, step.wantName);
      previous = *got;
    }
  }
}

TEST(CachedLoader, AnyChangeOfIdentityIsReRead) {
  const std::pair<const char*, std::function<void(FileIdentity&)>> fields[] = {
      {"device", [](FileIdentity& i) { i.device++; }},
      {"inode", [](FileIdentity& i) { i.inode++; }},
      {"size", [](FileIdentity& i) { i.size++; }},
      {"modification time", [](FileIdentity& i) { i.modified += std::chrono::nanoseconds(1); }},
      {"change time", [](FileIdentity& i) { i.changed += std::chrono::nanoseconds(1); }},
  };
  for (const auto& [name, change] : fields) {
    SCOPED_TRACE(name);
    FakeSetup s;
    s.now = Clock::now();
    s.file.identity.modified = s.file.identity.changed = FileTime(s.now.time_since_epoch()) - seconds(60);
    CachedLoader cache("config.json", s.options());
    auto first = cache.load();
    ASSERT_TRUE(first);

    // Only the identity moved: read again, same bytes, same version.
    change(s.file.identity);
    auto same = cache.load();
    ASSERT_TRUE(same);
    EXPECT_EQ(s.file.reads, 2);
    EXPECT_EQ(*same, *first);

    change(s.file.identity);
    s.file.bytes = Settings("two");
    auto next = cache.load();
    ASSERT_TRUE(next);
    EXPECT_EQ(s.file.reads, 3);
    EXPECT_NE(*next, *first);
    EXPECT_EQ((*next)->name, "two");
  }
}

// Real files, read through the default reader, counted.
class CachedLoaderFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "config.json"; }
  CacheOptions options(std::function<Clock::time_point()> clock) {
    return {.read =
                [this](const fs::path& p) {
                  ++reads_;
                  return readSnapshot(p);
                },
            .clock = std::move(clock)};
  }
  // A clock far enough ahead that every file of the test counts as old.
  static Clock::time_point later() { return Clock::now() + std::chrono::hours(1); }

  TempDir dir_;
  std::atomic<int> reads_ = 0;
};

TEST_F(CachedLoaderFileTest, UnchangedFileCostsAStatAndRenameOverIsReRead) {
  writeAll(file(), Settings("one"));
  CachedLoader cache(file(), options(later));
  auto first = cache.load();
  ASSERT_TRUE(first) << first.error().message;
  auto again = cache.load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(reads_, 1);

  // The atomic writer renames a new file over the old one: a new inode.
  ASSERT_TRUE(files::writeAtomic(file(), Settings("two")));
  auto next = cache.load();
  ASSERT_TRUE(next);
  EXPECT_EQ(reads_, 2);
  EXPECT_NE(*next, *first);
  EXPECT_EQ((*next)->name, "two");
}

TEST_F(CachedLoaderFileTest, SameSizeRewriteInPlaceWithinTheWindowIsReRead) {
  writeAll(file(), Settings("one"));
  struct stat before;
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  CachedLoader cache(file(), options([] { return Clock::now(); }));
  auto first = cache.load();
  ASSERT_TRUE(first);

  // Same inode, same size, and the modification time put back: only the window tells.
  const std::string two = Settings("two");
  int fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);

  auto next = cache.load();
  ASSERT_TRUE(next);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ((*next)->name, "two");
}

TEST_F(CachedLoaderFileTest, AnErrorIsNotCachedAndTheFileRecovers) {
  CachedLoader cache(file(), options(later));
  auto missing = cache.load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message, "open " + file().string() + ": no such file or directory");

  writeAll(file(), Settings("one"));
  auto first = cache.load();
  ASSERT_TRUE(first);

  // A folder where the file was: each call tries again and fails as Load does.
  fs::remove(file());
  fs::create_directory(file());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto broken = cache.load();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "read " + file().string() + ": is a directory");
  }
  EXPECT_EQ(reads_, 4);

  fs::remove(file());
  writeAll(file(), R"({"apiKeys":["k"],)");
  auto undecodable = cache.load();
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message, Load(file()).error().message);

  writeAll(file(), Settings("back"));
  auto back = cache.load();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)->name, "back");
  EXPECT_NE(*back, *first);
}

TEST_F(CachedLoaderFileTest, AnUpdateThroughTheCacheNeedsNoDecodingAfterwards) {
  writeAll(file(), Settings("one"));
  CachedLoader cache(file(), options(later));
  auto updated = cache.update([](Config& c) -> Result<Change> {
    c.name = "changed";
    return Change::Save;
  });
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ((*updated)->name, "changed");
  EXPECT_EQ(reads_, 0);

  // Our own write is too recent to trust by its identity: one read compares the bytes, and the
  // version stays the one the update gave; from then on a stat.
  for (int want : {1, 1}) {
    auto got = cache.load();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *updated);
    EXPECT_EQ(reads_, want);
  }
  EXPECT_EQ(Load(file())->name, "changed");

  auto unchanged = cache.update([](Config&) -> Result<Change> { return Change::NothingToSave; });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *updated);

  // A write that did not go through the cache is seen by its identity.
  ASSERT_TRUE(Update(file(), [](Config& c) -> Result<Change> {
    c.name = "elsewhere";
    return Change::Save;
  }));
  auto seen = cache.load();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)->name, "elsewhere");
}

TEST_F(CachedLoaderFileTest, ConcurrentLoadsDuringUpdatesEndOnTheLastVersion) {
  writeAll(file(), Settings("start"));
  CachedLoader cache(file());
  constexpr int kUpdates = 10;
  std::atomic<bool> done = false;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto got = cache.load();
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_FALSE((*got)->apiKeys.empty());
      }
    });
  }
  for (int i = 0; i < kUpdates; ++i) {
    ASSERT_TRUE(cache.update([i](Config& c) -> Result<Change> {
      c.name = "v" + std::to_string(i);
      return Change::Save;
    }));
  }
  done = true;
  readers.clear();
  EXPECT_EQ((*cache.load())->name, "v" + std::to_string(kUpdates - 1));
}

}  // namespace
}  // namespace quobex::config
