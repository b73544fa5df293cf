/*
 * Tests the erasing of local data: which folders may be removed, the marker that records an
 * unfinished erase, the retry that reads it, and the cleanup mode that waits for a process to end.
 * The path rules run on plain path values such as /home/u, while the tests that create files keep
 * them below a temporary folder, with locations built by places(). The marker's text links two
 * groups of tests: one checks what markLocalDataErasePending writes, the other writes that text by
 * hand and checks that resumePendingLocalDataErase clears the data and the marker, or keeps the
 * marker on failure.
 */
#include "app/local_data/erase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace quobex::app {
namespace {

namespace fs = std::filesystem;

// Writes a file, its folders first.
void put(const fs::path& p, const std::string& data) {
  // Folders that already exist are no error, so put can also overwrite a file, as the marker test
  // does with "older".
  fs::create_directories(p.parent_path());
  testing::writeAll(p, data);
}

// Puts the three locations below one root, so a test that passes a temporary folder cannot reach
// the real user's data. The per-user folder the tests expect is "QuobexHost" below the
// configuration folder given here.
EraseLocations places(const fs::path& root) {
  return {.userConfigDir = root / "config",
          .webView = {.data = root / "data/quobex-host/webkit", .cache = root / "cache/quobex-host/webkit"}};
}

TEST(LocalDataErasePaths, UniqueSafeCleanupPathsCleansAndDrops) {
  // Ten inputs leave three paths. Blank entries, "." and both spellings of the root are dropped; "
  // /a/b/ ", "/a/./b" and "/a/c/../b" all become "/a/b", which stays once, at its first position.
  // "/A/b" survives because letter case counts, and a relative path is kept but loses its trailing
  // slash.
  EXPECT_EQ(
      uniqueSafeCleanupPaths({"", "  ", ".", "/", "//", " /a/b/ ", "/a/./b", "/a/c/../b", "/A/b", "rel/x/"}),
      (std::vector<fs::path>{"/a/b", "/A/b", "rel/x"}));
}

TEST(LocalDataErasePaths, SafetyRules) {
  const EraseLocations w = places("/home/u");
  const fs::path perUser = "/home/u/config/QuobexHost";
  // The three answers widen from left to right: the dedicated check takes the per-user folder
  // alone, the other two also take the web view folders. Parents of an accepted folder, such as
  // "/home/u/config", are refused by all three, since removing them would take other programs'
  // data along.
  struct Case {
    fs::path path;
    bool dedicated, postExit, recovery;
  } cases[] = {
      {"/home/u/config/QuobexHost", true, true, true},
      {"/home/u/config/QuobexHost/", true, true, true},
      {"/home/u/config/x/../QuobexHost", true, true, true},
      {"/home/u/config/quobexhost", false, false, false},  // letter case counts here
      {"/home/u/data/quobex-host/webkit", false, true, true},
      {"/home/u/cache/quobex-host/webkit/", false, true, true},
      {"/home/u/data/quobex-host", false, false, false},
      {"/home/u/config", false, false, false},
      {"/", false, false, false},
      {"", false, false, false},
      {"/etc", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(isDedicatedLocalDataDirectory(c.path, w), c.dedicated);
    EXPECT_EQ(isAllowedPostExitCleanupPath(c.path, w), c.postExit);
    EXPECT_EQ(isAllowedRecoveryCleanupPath(c.path, perUser, w), c.recovery);
  }
  // A recovery folder of its own is accepted exactly; "/" never.
  EXPECT_TRUE(isAllowedRecoveryCleanupPath("/srv/q/", "/srv/q", w));
  EXPECT_FALSE(isAllowedRecoveryCleanupPath("/", "/", w));
  // Without a configuration folder nothing is the per-user folder.
  EXPECT_FALSE(isDedicatedLocalDataDirectory("/QuobexHost", EraseLocations{}));
  // An empty configuration folder joined with "QuobexHost" gives the relative path "QuobexHost",
  // so a check that merely joined and compared would accept this one.
  EXPECT_FALSE(isDedicatedLocalDataDirectory("QuobexHost", EraseLocations{}));
}

TEST(LocalDataErasePaths, PostExitCleanupPaths) {
  const EraseLocations w = places("/home/u");
  EraseLocations noWebView = w;
  noWebView.webView = {};
  EraseLocations dataOnly = w;
  dataOnly.webView.cache.clear();
  struct Case {
    // A reference, so the locations named in the table must outlive it; w, noWebView and dataOnly
    // are locals declared before it.
    const EraseLocations& where;
    fs::path dataDir;
    std::vector<fs::path> want;
  } cases[] = {
      {w,
       "/home/u/config/QuobexHost",
       {"/home/u/data/quobex-host/webkit", "/home/u/cache/quobex-host/webkit", "/home/u/config/QuobexHost"}},
      {w, "/opt/quobex", {"/home/u/data/quobex-host/webkit", "/home/u/cache/quobex-host/webkit"}},
      {dataOnly, "/opt/quobex", {"/home/u/data/quobex-host/webkit"}},
      {noWebView, "/home/u/config/QuobexHost", {"/home/u/config/QuobexHost"}},
      {noWebView, "/opt/quobex", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir.string());
    // The order is part of the result: web view data, web view cache, then the data folder. The
    // data folder is listed only when it is the per-user one; "/opt/quobex" is left out because it
    // may hold more than this program's data.
    EXPECT_EQ(postExitCleanupPaths(c.dataDir, c.where), c.want);
  }
}

TEST(LocalDataErasePaths, CleanupArgumentList) {
  // The process ID comes before the paths, and each path is an argument of its own, so the blank
  // in "/b c" needs no quoting. runPostExitCleanupMode takes the same order, after the program
  // name.
  EXPECT_EQ(postExitCleanupArguments(4242, {"/a", "/b c"}),
            (std::vector<std::string>{"--quobex-cleanup-after-exit", "4242", "/a", "/b c"}));
  EXPECT_EQ(postExitCleanupArguments(7, {}), (std::vector<std::string>{"--quobex-cleanup-after-exit", "7"}));
}

TEST(LocalDataErasePaths, ItemsInOrderWithPerModeNames) {
  auto items = localDataItems(dataPathsIn("/d"));
  // Has to stop the test on a mismatch: the checks below index up to 18 and would read past the
  // end of a shorter list.
  ASSERT_EQ(items.size(), 19u);
  EXPECT_EQ(items[0].path, "/d/config.json");
  EXPECT_EQ(items[2].label, "trusted devices");
  EXPECT_EQ(items[10].path, "/d/Profile");
  EXPECT_EQ(items[11].path, "/d/cloud-pending-revocations.json");
  EXPECT_EQ(items[12].path, "/d/relay-key-pins.json");
  EXPECT_EQ(items[13].path, "/d/relay-seen-request-nonces.json");
  EXPECT_EQ(items[14].path, "/d/account-token.cloudflare.dat");
  EXPECT_EQ(items[15].label, "Cloudflare host credential file");
  EXPECT_EQ(items[17].path, "/d/account-preferences.cloudflare.json");
  EXPECT_EQ(items[18].path, "/d/Profile.cloudflare");
  EXPECT_EQ(items[18].label, "Cloudflare cached account name and avatar");
  // The lock is its holder's to remove, at exit.
  for (const auto& item : items) EXPECT_NE(item.path.filename(), "quobex-host.lock");
}

TEST(RemoveLocalDataItem, RefusesUnsafeAndRemovesTrees) {
  // "/tmp/.." contains a folder name but resolves to "/", so comparing the raw text with "/" would
  // let it through.
  for (const char* p : {"", "   ", ".", "/", "//", "/tmp/.."}) {
    SCOPED_TRACE(p);
    auto r = removeLocalDataItem(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refusing to remove an unsafe path");
  }
  testing::TempDir dir;
  put(dir / "tree/a/b.txt", "x");
  put(dir / "file.txt", "x");
  EXPECT_TRUE(removeLocalDataItem(dir / "tree"));
  EXPECT_TRUE(removeLocalDataItem(dir / "file.txt"));
  // Something already gone counts as removed. A retry depends on this, because an earlier attempt
  // may have removed part of the data.
  EXPECT_TRUE(removeLocalDataItem(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "file.txt"));
}

TEST(EraseMarker, WrittenOnceAtomicallyWithPrivateModes) {
  testing::TempDir root;
  const EraseLocations w = places(root.path());
  // The data folder given is the per-user one, so the marker needs no second line; the next test
  // shows the other case. The configuration folder does not exist yet, so the call has to create
  // it, with the 0700 checked below.
  ASSERT_TRUE(markLocalDataErasePending(w, w.perUserDataDir()));
  const fs::path marker = root / "config/.quobexhost-erase-pending";
  EXPECT_EQ(testing::readAll(marker), "pending\n");
  struct stat st {};
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing marker is left as it is.
  put(marker, "older");
  // This folder would call for a second line if a marker were written now, so the unchanged text
  // shows that the first marker wins.
  ASSERT_TRUE(markLocalDataErasePending(w, "/elsewhere"));
  EXPECT_EQ(testing::readAll(marker), "older");
  int entries = 0;
  // Counts whatever is in the folder besides the marker, whatever name a temporary file may have
  // had.
  for (const auto& e : fs::directory_iterator(root / "config"))
    entries += e.path().filename() != marker.filename();
  EXPECT_EQ(entries, 0) << "a temporary file survived";
}

TEST(EraseMarker, RecordsADataFolderElsewhere) {
  testing::TempDir root;
  const EraseLocations w = places(root.path());
  // The trailing slash is dropped before the folder is recorded: "/opt/quobex/" becomes the second
  // line "/opt/quobex". recordedDataDir gives that line back, or an empty path when there is none,
  // with or without a line break after "pending".
  ASSERT_TRUE(markLocalDataErasePending(w, "/opt/quobex/"));
  const std::string text = testing::readAll(root / "config/.quobexhost-erase-pending");
  EXPECT_EQ(text, "pending\n/opt/quobex\n");
  EXPECT_EQ(recordedDataDir(text), "/opt/quobex");
  EXPECT_EQ(recordedDataDir("pending\n"), "");
  EXPECT_EQ(recordedDataDir("pending"), "");
}

TEST(EraseMarker, Failures) {
  auto none = markLocalDataErasePending(EraseLocations{}, "/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "user config directory is unavailable");
  // A file where the configuration folder should be.
  testing::TempDir root;
  // With a plain file at this path the folder cannot be created, so the marker has nowhere to go
  // and the call must report that.
  testing::writeAll(root / "config", "not a folder");
  EXPECT_FALSE(markLocalDataErasePending(places(root.path()), "/x"));
}

class PendingErase : public ::testing::Test {
 protected:
  // Only works out paths; neither the marker nor any folder exists until a test puts it there. The
  // marker's name must match the one markLocalDataErasePending writes, or the resumed erase would
  // find nothing to do.
  void SetUp() override {
    w_ = places(root_.path());
    marker_ = root_ / "config/.quobexhost-erase-pending";
  }
  testing::TempDir root_;
  EraseLocations w_;
  fs::path marker_;
};

TEST_F(PendingErase, NoMarkerIsNotAttempted) {
  auto o = resumePendingLocalDataErase(w_);
  EXPECT_FALSE(o.attempted);
  EXPECT_TRUE(o.result);
  // Without locations it cannot be told whether a marker exists, so the result is an error,
  // although nothing was attempted. Callers have to look at both fields.
  auto unknown = resumePendingLocalDataErase(EraseLocations{});
  EXPECT_FALSE(unknown.attempted);
  EXPECT_FALSE(unknown.result);
}

TEST_F(PendingErase, MarkerWithEverythingGoneCompletes) {
  put(marker_, "pending\n");
  auto o = resumePendingLocalDataErase(w_);
  EXPECT_TRUE(o.attempted);
  EXPECT_TRUE(o.result) << o.result.error().message;
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(PendingErase, RemovesPerUserFolderAndWebViewData) {
  put(marker_, "pending\n");
  put(root_ / "config/QuobexHost/config.json", "{}");
  put(root_ / "config/QuobexHost/account-token.dat", "sealed");
  put(w_.webView.data / "localstorage/x", "1");
  put(w_.webView.cache / "y", "1");
  // Lies beside the per-user folder, in the folder that also holds the marker, and shows that the
  // configuration folder itself is not emptied.
  put(root_ / "config/other-program.conf", "keep");
  auto o = resumePendingLocalDataErase(w_);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_FALSE(fs::exists(root_ / "config/QuobexHost"));
  EXPECT_FALSE(fs::exists(w_.webView.data));
  EXPECT_FALSE(fs::exists(w_.webView.cache));
  EXPECT_TRUE(fs::exists(root_ / "config/other-program.conf"));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(PendingErase, RetriesTheItemsOfADataFolderElsewhere) {
  const fs::path beside = root_ / "opt/quobex";
  put(marker_, "pending\n" + beside.string() + "\n");
  put(beside / "trusted-devices.json", "[]");
  put(beside / "Profile.cloudflare/avatar.png", "png");
  // Its name is not among the listed data items, so it must outlive the erase even though it
  // shares their folder.
  put(beside / "quobex-host", "the program");
  auto o = resumePendingLocalDataErase(w_);
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_FALSE(fs::exists(beside / "trusted-devices.json"));
  EXPECT_FALSE(fs::exists(beside / "Profile.cloudflare"));
  EXPECT_TRUE(fs::exists(beside / "quobex-host"));  // only the items; the folder is the user's
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(PendingErase, FailuresKeepTheMarker) {
  const fs::path beside = root_ / "opt/quobex";
  put(marker_, "pending\n" + beside.string() + "\n");
  ItemRemover failing = [](const fs::path& p) -> Result<> {
    // Neither path exists here, yet both failures are reported, so the remover is called without a
    // look at the disk first. The expected message joins them with a line break: the per-user
    // folder by its path, then the item by its label.
    if (p.filename() == "trusted-devices.json" || p.filename() == "QuobexHost") return fail("device busy");
    return removeLocalDataItem(p);
  };
  auto o = resumePendingLocalDataErase(w_, failing);
  EXPECT_TRUE(o.attempted);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message,
            (root_ / "config/QuobexHost").string() + ": device busy\ntrusted devices: device busy");
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(PendingErase, UnsafeRecordedFolderIsAFailure) {
  // A marker can name a folder that must not be touched. The error quotes the recorded text, and
  // the marker stays, so the erase is not taken for finished.
  for (const char* recorded : {"/", "relative/dir"}) {
    SCOPED_TRACE(recorded);
    put(marker_, std::string("pending\n") + recorded + "\n");
    auto o = resumePendingLocalDataErase(w_);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message, std::string("unsafe recovery cleanup path: ") + recorded);
    EXPECT_TRUE(fs::exists(marker_));
  }
}

TEST(PostExitCleanupMode, ArgumentTable) {
  testing::TempDir root;
  const EraseLocations w = places(root.path());
  put(w.webView.data / "x", "1");
  PostExitCleanupOptions o{.where = w};
  struct Case {
    std::vector<std::string> args;
    // Whether the arguments ask for cleanup, not whether it succeeded. A missing process ID or
    // another spelling of the flag gives false; the exact flag with an unusable ID such as "0" or
    // "12x" gives true, but nothing is removed.
    bool cleanupProcess;
  } cases[] = {
      {{"prog"}, false},
      {{"prog", "--quobex-cleanup-after-exit"}, false},
      {{"prog", "--other", "12", w.webView.data.string()}, false},
      {{"prog", "--QUOBEX-CLEANUP-AFTER-EXIT", "12", w.webView.data.string()}, false},
      {{"prog", "--quobex-cleanup-after-exit", "0", w.webView.data.string()}, true},
      {{"prog", "--quobex-cleanup-after-exit", "-3", w.webView.data.string()}, true},
      {{"prog", "--quobex-cleanup-after-exit", "abc", w.webView.data.string()}, true},
      {{"prog", "--quobex-cleanup-after-exit", "12x", w.webView.data.string()}, true},
  };
  for (const auto& c : cases) {
    // The shorter argument lists have no third entry to print, so their length names them instead.
    SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args[2] : std::to_string(c.args.size()));
    EXPECT_EQ(runPostExitCleanupMode(c.args, o), c.cleanupProcess);
    EXPECT_TRUE(fs::exists(w.webView.data / "x")) << "removed without a process to wait for";
  }
}

TEST(PostExitCleanupMode, SkipsPathsOutsideTheAllowedFolders) {
  testing::TempDir root;
  const EraseLocations w = places(root.path());
  put(w.webView.data / "x", "1");
  put(root / "elsewhere/y", "1");
  // A process that has already ended: the mode goes straight to the removal.
  const pid_t ended = fork();
  // _exit ends the child at once, without the exit handlers and destructors it inherited, which
  // could otherwise act on the parent's temporary folder or flush its output twice.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  // Until it is waited for, an ended child keeps its ID as a zombie; this call releases it.
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  // The allowed folder stands between two refused ones, so its removal shows that a refused path
  // is skipped and does not end the run.
  EXPECT_TRUE(runPostExitCleanupMode({"prog", "--quobex-cleanup-after-exit", std::to_string(ended),
                                      (root / "elsewhere").string(), w.webView.data.string(), "/"},
                                     {.where = w}));
  EXPECT_FALSE(fs::exists(w.webView.data));
  EXPECT_TRUE(fs::exists(root / "elsewhere/y"));
}

}  // namespace
}  // namespace quobex::app
