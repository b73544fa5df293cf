// The command library: the desktop entries it reads, its order, the single-flight scan with its
// cache, and the two built-in tables.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/library/command_library.h"
#include "app/library/desktop_entries.h"
#include "app/library/tables.h"
#include "fakes/scripted_app_source.h"
#include "fakes/test_support.h"
#include "base/process.h"
#include "base/text.h"
#include "runner/executor.h"

namespace quobex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeAll;

// Expected items are built by installedApplicationItem itself, so comparing with them proves which
// entry was taken, under which name and ID. The command made from the ID is spelled out once, in
// ScanTakesTheFirstOfEachIDAndQuotesIt.
CommandLibraryItem installedApp(std::string name, std::string id) {
  return installedApplicationItem(name, id);
}

// Keeps the order of the list, so that one comparison checks both what is in it and how it is
// sorted.
std::vector<std::string> names(const std::vector<CommandLibraryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// Creates the parent folders first, so a test can write straight to a nested path such as
// kde4/viewer.desktop.
void writeEntry(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  writeAll(file, body);
}

// ---- Desktop entries ---------------------------------------------------------------------------

TEST(DesktopEntries, DecodeTable) {
  struct Case {
    const char* what;
    const char* text;
    bool listed;
    // Compared for rows that are not listed too: a NoDisplay or Hidden entry still has its name
    // read, while an absent or blank name comes out empty.
    const char* name;
  };
  const Case cases[] = {
      {"an application", "[Desktop Entry]\nType=Application\nName=Files\nExec=nautilus\n", true, "Files"},
      {"no name", "[Desktop Entry]\nType=Application\nExec=x\n", false, ""},
      {"a blank name", "[Desktop Entry]\nType=Application\nName=  \t\n", false, ""},
      {"NoDisplay", "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\n", false, "Helper"},
      {"Hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n", false, "Gone"},
      {"NoDisplay false", "[Desktop Entry]\nType=Application\nName=Shown\nNoDisplay=false\n", true, "Shown"},
      {"a link", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://x.test\n", false, "Site"},
      {"no type", "[Desktop Entry]\nName=Typeless\n", false, "Typeless"},
      {"localised names and comments",
       "# c\n[Desktop Entry]\nName[de]=Dateien\nType = Application\nName = Files\n", true, "Files"},
      {"escapes", "[Desktop Entry]\nType=Application\nName=Two\\sWords\\\\\n", true, "Two Words\\"},
      {"keys of another group", "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nType=Application\n",
       false, ""},
      {"crlf lines", "[Desktop Entry]\r\nType=Application\r\nName=Dos\r\n", true, "Dos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopEntry e = parseDesktopEntry(c.text);
    // An environment without desktops or search path: no row here has a TryExec, OnlyShowIn or
    // NotShowIn key, so the type, the name and the two hiding flags decide alone.
    EXPECT_EQ(e.listed({}), c.listed);
    EXPECT_EQ(e.name, c.name);
  }
}

// TryExec, OnlyShowIn/NotShowIn and the localised Name against one environment each.
TEST(DesktopEntries, ShownForTheEnvironment) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  writeAll(bin / "tool", "#!/bin/sh\n");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  // Found by name on the search path but without an execute bit, so finding a file of that name
  // must not be enough for TryExec.
  writeAll(bin / "plain", "not executable");
  fs::permissions(bin / "plain", fs::perms::owner_read);
  // Folders normally carry execute bits as well, so a look at the permissions alone would take
  // this one for a program.
  fs::create_directories(bin / "folder");
  const std::string tool = (bin / "tool").string();

  // The folder "empty" is never created: the search has to go past it to reach bin. With two
  // desktops set, a match with either one counts, which is why the rows use both GNOME and ubuntu.
  const DesktopEnvironment gnome{.desktops = {"ubuntu", "GNOME"}, .searchPath = {dir / "empty", bin}};
  // No desktop at all: OnlyShowIn then hides an entry, since nothing can match, and NotShowIn
  // leaves it shown for the same reason.
  const DesktopEnvironment none{.searchPath = {bin}};
  struct Case {
    const char* what;
    std::string keys;
    // Held by reference, so the environments must outlive the table; both are locals declared
    // before it.
    const DesktopEnvironment& env;
    bool listed;
  };
  const Case cases[] = {
      {"TryExec on the path", "TryExec=tool\n", gnome, true},
      {"TryExec absolute", "TryExec=" + tool + "\n", none, true},
      {"TryExec missing", "TryExec=no-such-tool\n", gnome, false},
      {"TryExec absolute, missing", "TryExec=" + (dir / "gone").string() + "\n", gnome, false},
      {"TryExec not executable", "TryExec=plain\n", gnome, false},
      {"TryExec a folder", "TryExec=folder\n", gnome, false},
      {"OnlyShowIn one of the desktops", "OnlyShowIn=KDE;GNOME;\n", gnome, true},
      {"OnlyShowIn without a trailing ;", "OnlyShowIn=GNOME\n", gnome, true},
      {"OnlyShowIn is case-sensitive", "OnlyShowIn=gnome;\n", gnome, false},
      {"OnlyShowIn another desktop", "OnlyShowIn=KDE;XFCE;\n", gnome, false},
      {"OnlyShowIn with no desktop set", "OnlyShowIn=GNOME;\n", none, false},
      {"NotShowIn one of the desktops", "NotShowIn=ubuntu;\n", gnome, false},
      {"NotShowIn another desktop", "NotShowIn=KDE;\n", gnome, true},
      {"NotShowIn with no desktop set", "NotShowIn=GNOME;\n", none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopEntry e = parseDesktopEntry("[Desktop Entry]\nType=Application\nName=App\n" + c.keys);
    // The keys are judged here and not while parsing: the same parsed entry could be asked about
    // another environment.
    EXPECT_EQ(e.listed(c.env), c.listed);
  }

  // The plain Name stands first and the localised ones run from the most specific to the least, so
  // taking simply the last or the first Name line would fail the rows below.
  const std::string names =
      "[Desktop Entry]\nType=Application\nName=Default\nName[sr_RS@latin]=CountryModifier\n"
      "Name[sr_RS]=Country\nName[sr@latin]=Modifier\nName[sr]=Language\nName[de]=Deutsch\n"
      "Name[pt_BR]=\n[Desktop Action x]\nName[fr]=Action\n";
  // The encoding takes no part in the match. sr_RS.UTF-8@latin finds the key with both country and
  // modifier; sr_ME@latin finds no sr_ME key and takes sr@latin; sr_ME has no modifier, so it
  // falls to sr; de_AT falls to de in the same way.
  const std::pair<const char*, const char*> locales[] = {
      {"sr_RS.UTF-8@latin", "CountryModifier"},
      {"sr_RS.UTF-8", "Country"},
      {"sr_ME@latin", "Modifier"},
      {"sr_ME", "Language"},
      {"sr", "Language"},
      {"de_AT.UTF-8", "Deutsch"},
      {"pt_BR.UTF-8", "Default"},  // an empty localised name does not count
      {"fr_FR.UTF-8", "Default"},  // another group's key does not count
      {"C.UTF-8", "Default"},
      {"", "Default"},
  };
  for (const auto& [locale, name] : locales) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(parseDesktopEntry(names, locale).name, name);
  }
}

// The locale comes from LC_ALL, then LC_MESSAGES, then LANG. Each step sets a stronger variable
// over a weaker one that is still set, so a wrong precedence shows up as the wrong locale.
TEST(DesktopEntries, TheEnvironmentIsReadFromTheVariables) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  // The empty element between the two colons must be dropped, leaving two folders and not three.
  ScopedEnv path("PATH", "/a::/b");
  // Cleared because a value from the machine running the test would win over both variables
  // checked first.
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  {
    ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
    const DesktopEnvironment env = DesktopEnvironment::current();
    EXPECT_EQ(env.desktops, (std::vector<std::string>{"ubuntu", "GNOME"}));
    EXPECT_EQ(env.searchPath, (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_EQ(env.locale, "de_DE.UTF-8");
    ScopedEnv overrides("LC_ALL", "sv_SE.UTF-8");
    EXPECT_EQ(DesktopEnvironment::current().locale, "sv_SE.UTF-8");
  }
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  // Gives the LANG value only because the end of the block above took back its LC_ALL; otherwise
  // sv_SE.UTF-8 would still win.
  EXPECT_EQ(DesktopEnvironment::current().locale, "fr_FR.UTF-8");
}

TEST(DesktopEntries, ScanTakesTheFirstOfEachIDAndQuotesIt) {
  TempDir dir;
  // Passed to the scan ahead of the system folder, and that order alone gives its entries
  // precedence.
  const fs::path user = dir / "home/applications";
  const fs::path system = dir / "usr/applications";
  const std::string app = "[Desktop Entry]\nType=Application\nName=";
  writeEntry(user / "Editor.desktop", app + "My Editor\n");
  writeEntry(system / "editor.desktop", app + "System Editor\n");      // same ID in other case
  // A hidden entry still claims its ID, so the visible system copy written next must not appear
  // either.
  writeEntry(user / "masked.desktop", app + "Masked\nHidden=true\n");  // the user removed it
  writeEntry(system / "masked.desktop", app + "Masked\n");
  writeEntry(system / "it's.desktop", app + "Bob's Tool\n");     // a quote in the ID
  // The path below the applications folder becomes part of the ID, with the slash turned into a
  // dash: kde4/viewer.desktop is known as kde4-viewer.desktop.
  writeEntry(system / "kde4/viewer.desktop", app + "Viewer\n");  // a sub-folder
  writeEntry(system / "nameless.desktop", "[Desktop Entry]\nType=Application\n");
  writeEntry(system / "readme.txt", app + "Not An Entry\n");
  fs::create_directories(system / "folder.desktop");  // a folder, not a file

  // The folder in the middle does not exist. It has to be skipped without failing the scan or
  // stopping it before the system folder.
  auto found = scanDesktopEntries(Context::background(), {user, dir / "missing/applications", system});
  ASSERT_TRUE(found) << found.error().message;
  // Three remain: the second editor, both masked entries, the nameless one, the text file and the
  // folder named like an entry all drop out.
  ASSERT_EQ(found->size(), 3u);
  // The scan keeps the order of the folders, so the user's entry comes first; sorting by name is
  // left to the library.
  EXPECT_EQ((*found)[0], installedApp("My Editor", "Editor.desktop"));
  EXPECT_EQ((*found)[1], installedApp("Bob's Tool", "it's.desktop"));
  EXPECT_EQ((*found)[2], installedApp("Viewer", "kde4-viewer.desktop"));

  const CommandLibraryItem& quoted = (*found)[1];
  // Inside single quotes sh has no escape, so the quote in it's is written as a closing quote, an
  // escaped quote and an opening quote. The test for gtk-launch comes first so that its absence
  // gives a readable message and exit status 1.
  EXPECT_EQ(quoted.command,
            "command -v gtk-launch >/dev/null 2>&1 || { echo 'Starting applications needs gtk-launch "
            "(libgtk-3-bin).' >&2; exit 1; }; gtk-launch 'it'\\''s.desktop'");
  EXPECT_EQ(quoted.category, "Apps & URLs");
  // The spoken phrase is the name in lower case, with its quote kept, as it is never passed to a
  // shell here.
  EXPECT_EQ(quoted.voice, "open bob's tool");
  EXPECT_EQ(quoted.kind, "command");
  EXPECT_FALSE(quoted.allowParameters);
  EXPECT_EQ(quoted.details,
            "Opens the installed application registered as Bob's Tool.\nApp ID: it's.desktop");
  // The JSON form of an installed application has no executionMode key at all, not even an empty
  // one.
  EXPECT_EQ(json::encode(quoted).find("executionMode"), std::string::npos);
}

// Tells an empty success from a failure. The difference matters to the library: a scan that finds
// nothing empties list and cache, while a failed one leaves both as they were.
TEST(DesktopEntries, AFolderThatCannotBeListedFailsTheScan) {
  TempDir dir;
  writeAll(dir / "applications", "a file where a folder should be");
  // Not a folder: nothing there.
  auto none = scanDesktopEntries(Context::background(), {dir / "applications"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto ctx = Context::withCancel(Context::background());
  fs::create_directories(dir / "apps");
  writeEntry(dir / "apps/a.desktop", "[Desktop Entry]\nType=Application\nName=A\n");
  // Cancelled before the scan begins, so it must fail although a.desktop could be read; returning
  // a partial or full list here would be wrong. A cancelled context gives the same message as one
  // that ran out of time.
  ctx.cancel();
  auto late = scanDesktopEntries(ctx, {dir / "apps"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "installed application scan timed out");
}

TEST(DesktopEntries, FoldersInXdgOrder) {
  {
    // Set although it must not show in the result: XDG_DATA_HOME replaces the folder below HOME
    // and does not add to it.
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv dataHome("XDG_DATA_HOME", "/data/home");
    ScopedEnv dataDirs("XDG_DATA_DIRS", "/opt/share::/usr/share");
    // The data home leads, then the data dirs in their own order, without the empty element. The
    // scan takes the first entry of each ID, so this order decides which copy wins.
    EXPECT_EQ(xdgApplicationDirs(),
              (std::vector<fs::path>{"/data/home/applications", "/opt/share/applications",
                                     "/usr/share/applications"}));
  }
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  // Set but empty counts like not set: the two standard folders are used, where splitting the
  // empty text would give none.
  ScopedEnv dataDirs("XDG_DATA_DIRS", "");
  EXPECT_EQ(xdgApplicationDirs(),
            (std::vector<fs::path>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
}

// ---- Order -------------------------------------------------------------------------------------

TEST(LibraryOrder, CommandsFirstThenCategoryNameAndTextWithoutCase) {
  // Fills just the four fields the order depends on, so that a result can be written as
  // kind/category/name/command.
  auto item = [](const char* kind, const char* category, const char* name, const char* command) {
    return CommandLibraryItem{.category = category, .name = name, .command = command, .kind = kind};
  };
  std::vector<CommandLibraryItem> items = {
      item("sensor", "Apps", "A", "x"),
      item("command", "system", "b", "x"),
      item("command", "Apps & URLs", "Zed", "x"),
      item("other", "Apps", "A", "x"),
      item("command", "apps & urls", "open", "B"),
      item("command", "Apps & URLs", "Open", "a"),
      item("command", "System", "B", "x"),
  };
  // Open/a goes before open/B because the names are equal without case and the commands are
  // compared without case too; by byte value "B" would come before "a". The sensor before the
  // "other" item shows that the remaining kinds are not put in alphabetical order.
  sortLibrary(items);
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(i.kind + "/" + i.category + "/" + i.name + "/" + i.command);
  EXPECT_EQ(got, (std::vector<std::string>{"command/Apps & URLs/Open/a", "command/apps & urls/open/B",
                                           "command/Apps & URLs/Zed/x",
                                           "command/system/b/x",  // equal keys keep their order
                                           "command/System/B/x", "sensor/Apps/A/x", "other/Apps/A/x"}));
}

// ---- The scan and the cache -------------------------------------------------------------------

const std::vector<CommandLibraryItem> kBuiltIns = {
    {.category = "System", .name = "Uptime", .command = "uptime", .kind = "sensor"},
    {.category = "Apps & URLs",
     .name = "Open Website",
     .command = "xdg-open '{params}'",
     .kind = "command",
     .allowParameters = true},
};

// Gives each test its own folder, cache path and scripted source. RefreshCommandLibrary only
// starts a scan, so a test sets the answer, calls open() to let the source reply and waits with
// waitForFinishedScans before it looks at the list or the cache. The number waited for counts from
// the creation of the library, not from the last request.
class LibraryScan : public ::testing::Test {
 protected:
  // The library shares the source with the fixture, so a test can change the answer between two
  // scans. The default limit is far longer than a scripted answer takes; a test about the deadline
  // passes a short one.
  std::unique_ptr<CommandLibrary> newLibrary(std::chrono::nanoseconds limit = 10s) {
    return std::make_unique<CommandLibrary>(CommandLibraryOptions{
        .cachePath = cache, .source = source, .scanLimit = limit, .builtIns = kBuiltIns});
  }
  // Names everything in the folder, so a leftover temporary file is seen whatever it is called.
  // Sorted because a directory iterator gives no fixed order.
  std::vector<std::string> filesInDir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before cache, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  TempDir dir;
  fs::path cache = dir / "command-library-apps.json";
  std::shared_ptr<testing::ScriptedAppSource> source = std::make_shared<testing::ScriptedAppSource>();
};

TEST_F(LibraryScan, OneScanAtATimeAndItsResultReplacesListAndCache) {
  auto lib = newLibrary();
  source->setAnswer(std::vector{installedApp("Zeta", "z.desktop"), installedApp("Alpha", "a.desktop")});
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  // Waits until the scan has reached the source, which is not open yet. Without this the next two
  // requests might come before the first scan is under way and prove nothing.
  ASSERT_TRUE(source->waitForCalls(1));
  ASSERT_TRUE(lib->RefreshCommandLibrary());  // while the first one runs: nothing starts
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  source->open();
  ASSERT_TRUE(lib->waitForFinishedScans(1, 10000ms));
  // Three requests, one call. The two made meanwhile still succeeded, and they were not queued for
  // later either.
  EXPECT_EQ(source->calls(), 1);
  EXPECT_EQ(lib->finishedScans(), 1u);

  // Commands (built-in and installed mixed by category and name) before sensors.
  EXPECT_EQ(names(*lib->GetCommandLibrary()),
            (std::vector<std::string>{"Open Alpha", "Open Website", "Open Zeta", "Uptime"}));
  // The cache holds the installed applications only, already sorted although the source gave Zeta
  // first; the built-in items come from the options at each start and are not stored.
  EXPECT_EQ(readAll(cache),
            encodeLibraryCache({installedApp("Alpha", "a.desktop"), installedApp("Zeta", "z.desktop")}));
  // Masked with all so that only the read, write and execute bits are compared: readable and
  // writable by the owner, closed to everyone else.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"command-library-apps.json"});  // no temporary file left

  // Once it has ended, the next request scans again; finding nothing empties list and cache.
  source->setAnswer(std::vector<CommandLibraryItem>{});
  // No second open() is needed: the source stays open once it has been opened.
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  ASSERT_TRUE(lib->waitForFinishedScans(2, 10000ms));
  EXPECT_EQ(source->calls(), 2);
  EXPECT_EQ(names(*lib->GetCommandLibrary()), (std::vector<std::string>{"Open Website", "Uptime"}));
  EXPECT_EQ(readAll(cache), "[]");
}

TEST_F(LibraryScan, AFailedOrTimedOutScanKeepsTheListAndTheCache) {
  // Short, so that the late answer further down passes its deadline quickly.
  auto lib = newLibrary(50ms);
  source->setAnswer(std::vector{installedApp("Kept", "kept.desktop")});
  source->open();
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  ASSERT_TRUE(lib->waitForFinishedScans(1, 10000ms));
  // Both states are kept as they are after a good scan, and each kind of failure below is compared
  // with them.
  const std::string cached = readAll(cache);
  const auto before = *lib->GetCommandLibrary();
  // The two built-in items and Kept. Without this check a first scan that stored nothing would let
  // the comparisons below pass.
  ASSERT_EQ(before.size(), 3u);

  source->setAnswer(fail("scan installed applications: boom"));
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  // A failed scan counts as finished too, so waiting for it ends as it does for a good one.
  ASSERT_TRUE(lib->waitForFinishedScans(2, 10000ms));
  EXPECT_EQ(*lib->GetCommandLibrary(), before);
  EXPECT_EQ(readAll(cache), cached);

  // A scan that answers well, but only after its limit, counts as timed out.
  source->setAnswer(std::vector{installedApp("Late", "late.desktop")});
  source->answerAfterDeadline();
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  ASSERT_TRUE(lib->waitForFinishedScans(3, 10000ms));
  // The third scan did reach the source; the unchanged list is therefore due to the rejected
  // answer and not to a request that started nothing.
  EXPECT_EQ(source->calls(), 3);
  EXPECT_EQ(*lib->GetCommandLibrary(), before);
  EXPECT_EQ(readAll(cache), cached);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"command-library-apps.json"});
}

TEST_F(LibraryScan, ACacheThatCannotBeWrittenLeavesNoTemporaryFileAndTheListInMemory) {
  // A file cannot take the place of an existing folder, so storing the cache fails at this path
  // while the folder around it stays writable.
  fs::create_directories(cache);  // a folder where the cache file should be
  auto lib = newLibrary();
  source->setAnswer(std::vector{installedApp("Fresh", "fresh.desktop")});
  source->open();
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  ASSERT_TRUE(lib->waitForFinishedScans(1, 10000ms));
  // Fresh joins the two built-in items all the same: the list in memory does not depend on the
  // cache having been written.
  EXPECT_EQ(lib->GetCommandLibrary()->size(), 3u);
  // The one name is that of the folder made above; a temporary file would add a second.
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"command-library-apps.json"});
  EXPECT_TRUE(fs::is_directory(cache));
}

TEST_F(LibraryScan, WhileWritesAreSuspendedTheScanUpdatesTheListButWritesNoCache) {
  // Atomic because the scan goes on while the test continues, so the callback may read it from
  // another thread.
  std::atomic<bool> suspended = true;
  // Declared after the flag and so destroyed before it, which keeps the captured reference valid
  // for as long as the library may call it.
  CommandLibrary lib({.cachePath = cache, .source = source, .builtIns = kBuiltIns, .writesSuspended = [&] {
                        return suspended.load();
                      }});
  source->setAnswer(std::vector{installedApp("Fresh", "fresh.desktop")});
  source->open();
  ASSERT_TRUE(lib.RefreshCommandLibrary());
  ASSERT_TRUE(lib.waitForFinishedScans(1, 10000ms));
  EXPECT_EQ(lib.GetCommandLibrary()->size(), 3u);
  // The folder is entirely empty: suspended writes leave out the temporary file as well as the
  // cache.
  EXPECT_TRUE(filesInDir().empty());

  // The callback has to be asked again for the next scan. An answer remembered from the first one
  // would keep the cache from ever being written.
  suspended = false;
  ASSERT_TRUE(lib.RefreshCommandLibrary());
  ASSERT_TRUE(lib.waitForFinishedScans(2, 10000ms));
  EXPECT_EQ(readAll(cache), encodeLibraryCache({installedApp("Fresh", "fresh.desktop")}));
}

TEST_F(LibraryScan, StartUpTakesTheCacheSortedAndADamagedOneGivesExactlyTheBuiltIns) {
  // Sorting is needed for the comparison, as kBuiltIns lists its sensor first while the library
  // hands out commands first.
  std::vector<CommandLibraryItem> sortedBuiltIns = kBuiltIns;
  sortLibrary(sortedBuiltIns);
  // Four ways to be damaged: JSON cut short, an object where a list belongs, a name of the wrong
  // type and an empty file. Each one must be dropped whole, with no half-read item left in the
  // list.
  for (const char* damaged : {"[{\"name\":", "{\"name\":\"x\"}", "[{\"name\":7}]", ""}) {
    SCOPED_TRACE(damaged);
    writeAll(cache, damaged);
    auto lib = newLibrary();
    lib->loadCommandLibraryCache();
    EXPECT_EQ(*lib->GetCommandLibrary(), sortedBuiltIns);
  }

  // Zoo is handed over before Ant, so the order expected below has to come from sorting, with both
  // mixed in between the built-in items.
  writeAll(cache,
           encodeLibraryCache({installedApp("Zoo", "zoo.desktop"), installedApp("Ant", "ant.desktop")}));
  auto lib = newLibrary();
  lib->loadCommandLibraryCache();
  EXPECT_EQ(names(*lib->GetCommandLibrary()),
            (std::vector<std::string>{"Open Ant", "Open Website", "Open Zoo", "Uptime"}));
}

TEST_F(LibraryScan, CloseStopsTheRunningScanAndDropsItsResult) {
  auto lib = newLibrary(10s);
  source->setAnswer(std::vector{installedApp("Never", "never.desktop")});
  source->answerAfterDeadline();  // answers only when its context fires: here by the close
  ASSERT_TRUE(lib->RefreshCommandLibrary());
  // The close must meet a scan that is already inside the source; closing earlier would test a
  // library with nothing to stop.
  ASSERT_TRUE(source->waitForCalls(1));
  lib->close();
  // Read without waiting: when close() returns, the scan has ended and been counted.
  EXPECT_EQ(lib->finishedScans(), 1u);
  // Just the two built-in items. The source did give its answer, but one that arrives through the
  // close goes neither into the list nor into the cache.
  EXPECT_EQ(lib->GetCommandLibrary()->size(), 2u);
  EXPECT_FALSE(fs::exists(cache));
}

// ---- The built-in tables ----------------------------------------------------------------------

TEST(LibraryTables, BothTablesHaveTheSameRowsAndTakeParametersExactlyWhereTheTextSaysSo) {
  // The address given here ends up in the texts of the row that reports the public IP address.
  const auto windows = libraryItemsWindows("https://ip.example.test");
  const auto linux = libraryItemsLinux("https://ip.example.test");
  // Asserted rather than expected, because the loops below use one index for both tables.
  ASSERT_EQ(windows.size(), 33u);
  ASSERT_EQ(linux.size(), 33u);
  // Every Linux entry that takes a parameter can take one: its text lies in the proven grammar.
  for (const CommandLibraryItem& e : linux) {
    models::Command c;
    c.command = e.command;
    c.allowParameters = e.allowParameters;
    Result<void> usable = runner::checkParameterUse(c);
    EXPECT_TRUE(usable) << e.command << ": " << (usable ? "" : usable.error().message);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(windows[i].name);
    for (const auto* table : {&windows, &linux}) {
      const CommandLibraryItem& e = (*table)[i];
      // Holds in both directions: a flag without the placeholder would ask for a parameter that
      // goes nowhere, and a placeholder without the flag would stay in the text.
      EXPECT_EQ(e.allowParameters, e.command.find("{params}") != std::string::npos) << e.command;
      EXPECT_TRUE(e.executionMode.empty());
      EXPECT_TRUE(e.terminalCompletionBehavior.empty());
      // The first nine rows are commands and all later ones sensors; a row of a third kind fails
      // at any index.
      EXPECT_TRUE(e.kind == "command" ? i < 9 : e.kind == "sensor" && i >= 9);
    }
    EXPECT_EQ(linux[i].category, windows[i].category);
    EXPECT_EQ(linux[i].kind, windows[i].kind);
    EXPECT_EQ(linux[i].allowParameters, windows[i].allowParameters);
    // The system's name, not the word for what a desktop shows ("all open windows").
    for (const std::string* t : {&linux[i].name, &linux[i].details}) {
      EXPECT_EQ(t->find("Windows"), std::string::npos) << *t;
    }
    // Voices are written in lower case, so the capitalised search above would not find the word
    // here.
    EXPECT_EQ(linux[i].voice.find("windows"), std::string::npos) << linux[i].voice;
  }
  // The rows that name Windows there name the system here; the others keep their names and voices.
  const std::map<std::size_t, std::pair<std::string, std::string>> renamed = {
      {3, {"Open System Settings", "open settings"}},
      {9, {"System Uptime", "computer uptime"}},
      {10, {"System Version", "system version"}},
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // The keys count from 0, unlike the row numbers of the Windows table test below: key 9 is its
    // row 10, Windows Uptime.
    const auto it = renamed.find(i);
    EXPECT_EQ(linux[i].name, it != renamed.end() ? it->second.first : windows[i].name);
    EXPECT_EQ(linux[i].voice, it != renamed.end() ? it->second.second : windows[i].voice);
  }
}

// With only the tools every Debian system has, each entry either works or says which tool is
// missing: never the shell's bare "not found".
TEST(LibraryTables, LinuxEntriesNameTheToolThatIsMissing) {
  TempDir dir;
  // The only folder on the executor's search path. What is not linked into it counts as not
  // installed, whatever the machine really has.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"awk", "cat", "cut", "date", "df", "find", "head", "id", "readlink", "sed",
                           "sleep", "sort", "uname", "wc"}) {
    const fs::path real = fs::path("/usr/bin") / tool;
    // Some systems keep a tool in /bin only, so that folder is the fallback when /usr/bin does not
    // have it.
    fs::create_symlink(fs::exists(real) ? real : fs::path("/bin") / tool, bin / tool);
  }
  runner::Executor executor(std::make_shared<runner::UnavailableTerminalLauncher>(),
                            {.searchPath = bin.string()});
  int failed = 0;
  auto entries = libraryItemsLinux("https://ip.example.test");
  // An installed application depends on gtk-launch, which is not among the linked tools, so its
  // command has to give its own message as well.
  entries.push_back(installedApplicationItem("Files", "org.gnome.Nautilus.desktop"));
  for (const CommandLibraryItem& e : entries) {
    // These two use only base tools, and would search the home folder or ask the resolver.
    if (e.name == "Find File by Name" || e.name == "Look Up Host") continue;
    SCOPED_TRACE(e.name);
    models::Command cmd{.command = e.command, .kind = e.kind, .allowParameters = e.allowParameters};
    // The same harmless parameter goes to every entry, including those that take none.
    runner::ExecutionResult out = executor.ExecuteCommand(cmd, "127.0.0.1", 10);
    EXPECT_EQ(out.Output.find("not found"), std::string::npos) << out.Output;
    // Failing is allowed here, as long as something is printed that tells the user why.
    if (!out.Success) {
      ++failed;
      EXPECT_FALSE(out.Output.empty());
    }
  }
  // Guards the test itself: if the search path were ignored, the entries would find the real tools
  // and the checks above would pass without having seen a single absent one.
  EXPECT_GE(failed, 16) << "the tools outside the base system were found after all";

  // "Computer and User" prints user@host.
  const auto table = libraryItemsLinux("https://ip.example.test");
  const auto identity =
      std::find_if(table.begin(), table.end(), [](const auto& e) { return e.name == "Computer and User"; });
  ASSERT_NE(identity, table.end());
  // Filled with zeros and passed one byte short, so the name ends with a zero even if gethostname
  // cuts it off.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  // A second executor without the narrow search path, since this part is about the real output and
  // not about absent tools.
  runner::Executor system(std::make_shared<runner::UnavailableTerminalLauncher>(), {});
  runner::ExecutionResult out =
      system.ExecuteCommand({.command = identity->command, .kind = identity->kind}, "", 10);
  EXPECT_TRUE(out.Success);
  // An exact comparison, so the output must not carry the newline a command usually ends with.
  EXPECT_EQ(out.Output, std::string(user->pw_name) + "@" + host);
}

TEST(LibraryTables, TheWindowsTableAsAWindowsBuildShipsIt) {
  const auto t = libraryItemsWindows("https://ip.example.test");
  // The four texts a user reads or says; the commands are checked separately further down.
  struct Row {
    const char *category, *name, *voice, *details;
  };
  const Row rows[] = {
      {"Apps & URLs", "Open Website", "open website",
       "Opens the supplied web address in the default browser."},
      {"Apps & URLs", "Open File or Folder", "open file",
       "Opens a supplied file or folder with its default Windows application."},
      {"Apps & URLs", "Open Downloads", "open downloads", "Opens the current user's Downloads folder."},
      {"Apps & URLs", "Open Windows Settings", "open settings", "Opens the Windows Settings application."},
      {"System Controls", "Lock Workstation", "lock computer", "Locks the current Windows session."},
      {"System Controls", "Show Desktop", "show desktop", "Minimizes all open windows to show the desktop."},
      {"Notifications & Speech", "Play Alert Sound", "play alert sound",
       "Plays the standard Windows exclamation sound."},
      {"Notifications & Speech", "Speak Text", "speak",
       "Speaks the supplied text using the Windows speech synthesizer."},
      {"Clipboard", "Copy Text to Clipboard", "copy text", "Copies supplied text to the Windows clipboard."},
      {"System", "Windows Uptime", "computer uptime", "Reports how long Windows has been running."},
      {"System", "Windows Version", "windows version",
       "Reports the Windows edition, version and architecture."},
      {"System", "CPU Load", "cpu load", "Reports the current average CPU load."},
      {"System", "Memory Available", "memory available", "Reports free and total physical memory."},
      {"System", "System Drive Space", "disk space",
       "Reports free and total space on the Windows system drive."},
      {"System", "Battery Status", "battery status",
       "Reports battery charge when the computer has a battery."},
      {"System", "Top CPU Processes", "top cpu processes",
       "Lists the ten processes with the highest accumulated CPU time."},
      {"System", "Top Memory Processes", "top memory processes",
       "Lists the ten processes currently using the most memory."},
      {"Network", "Local IP Addresses", "local ip addresses", "Lists active local IPv4 addresses."},
      {"Network", "Public IP Address", "public ip address",
       "Reports the public IP address using https://ip.example.test. Requires internet access."},
      {"Network", "Listening Network Ports", "listening ports",
       "Lists local TCP ports currently accepting connections."},
      {"Network", "Wi-Fi Connection", "wifi connection",
       "Shows current Windows Wi-Fi interface and connection details."},
      {"Network", "Ping Host", "ping host",
       "Sends four ping requests to a supplied host name or IP address."},
      {"Network", "Look Up Host", "look up host", "Looks up DNS information for a supplied host or domain."},
      {"Clipboard", "Clipboard Text", "clipboard text",
       "Returns the current text content of the Windows clipboard."},
      {"Files", "List Recent Downloads", "list downloads",
       "Lists the twenty most recently changed items in Downloads."},
      {"Files", "Find File by Name", "find file",
       "Searches the user profile for up to twenty files matching the supplied name. Large profiles may take "
       "time."},
      {"Files", "Recent Downloads Count", "recent downloads",
       "Counts files in Downloads changed during the last 24 hours."},
      {"Developer Tools", "Git Version", "git version",
       "Shows the installed Git version, when Git is available."},
      {"Developer Tools", "PowerShell Version", "powershell version",
       "Reports the active Windows PowerShell version."},
      {"Developer Tools", "Docker Containers", "docker containers",
       "Lists running Docker containers, when Docker is available."},
      {"Identity", "Computer and User", "computer and user",
       "Reports the Windows computer and signed-in user names."},
      {"Time & Date", "Current Date and Time", "current date and time", "Reports the local date and time."},
      {"Time & Date", "Time Zone", "time zone", "Reports the active Windows time zone."},
  };
  // Comes before the loop because rows is indexed by the size of the other table; a longer table
  // would read past its end.
  ASSERT_EQ(std::size(rows), t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Counts from 1, like the row numbers used with the command texts below.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(t[i].category, rows[i].category);
    EXPECT_EQ(t[i].name, rows[i].name);
    EXPECT_EQ(t[i].voice, rows[i].voice);
    EXPECT_EQ(t[i].details, rows[i].details);
  }
  // The texts given word for word; 1, 2, 8 and 9 keep "{params}" inside single quotes.
  const std::pair<int, const char*> texts[] = {
      {1, "powershell:Start-Process '{params}'"},
      {2, "powershell:Start-Process '{params}'"},
      {3, "powershell:Start-Process (Join-Path $env:USERPROFILE 'Downloads')"},
      {4, "powershell:Start-Process 'ms-settings:'"},
      {5, "rundll32.exe user32.dll,LockWorkStation"},
      {6, "powershell:(New-Object -ComObject Shell.Application).MinimizeAll()"},
      {7, "powershell:[System.Media.SystemSounds]::Exclamation.Play()"},
      {8,
       "powershell:Add-Type -AssemblyName System.Speech; (New-Object "
       "System.Speech.Synthesis.SpeechSynthesizer).Speak('{params}')"},
      {9, "powershell:Set-Clipboard -Value '{params}'"},
      {11,
       "powershell:Get-CimInstance Win32_OperatingSystem | Select-Object Caption, Version, OSArchitecture | "
       "Format-List"},
      {12,
       "powershell:'{0:N1}%' -f (Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage "
       "-Average).Average"},
      {16,
       "powershell:Get-Process | Sort-Object CPU -Descending | Select-Object -First 10 Name, CPU, Id | "
       "Format-Table -AutoSize"},
      {19, "powershell:Invoke-RestMethod -Uri 'https://ip.example.test' -TimeoutSec 8"},
      {21, "netsh wlan show interfaces"},
      {22, "ping -n 4 {params}"},
      {23, "nslookup {params}"},
      {24, "powershell:Get-Clipboard -Raw"},
      {28, "git --version"},
      {29, "powershell:$PSVersionTable.PSVersion.ToString()"},
      {30, "docker ps --format \"table {{.Names}}\\t{{.Status}}\\t{{.Image}}\""},
      {32, "powershell:Get-Date -Format 'dddd, dd MMMM yyyy HH:mm:ss'"},
      {33, "powershell:Get-TimeZone | Select-Object -ExpandProperty DisplayName"},
  };
  // Row numbers start at 1 and indexes at 0, hence the subtraction. Rows without a text here, such
  // as 10 or 13, have only their category, name, voice and details compared.
  for (const auto& [row, text] : texts) EXPECT_EQ(t[static_cast<std::size_t>(row - 1)].command, text) << row;
  // Entry 26 uses the parameter as an expression, outside quotes.
  EXPECT_NE(t[25].command.find("-Filter ('*' + {params} + '*')"), std::string::npos);
}

// Every Linux entry that sh runs is a sound sh text (read, not run).
TEST(LibraryTables, LinuxEntriesAreValidShell) {
  for (const CommandLibraryItem& e : libraryItemsLinux("https://ip.example.test")) {
    // This prefix marks a text for PowerShell, which sh could not be expected to parse.
    if (e.command.starts_with("powershell:")) continue;
    SCOPED_TRACE(e.name);
    // With -n the shell reads the text and reports syntax errors but runs nothing. A {params}
    // still in it is no obstacle, as sh takes it for an ordinary word.
    process::Outcome out =
        process::run(Context::background(), {.program = "/bin/sh", .args = {"-n", "-c", e.command}});
    EXPECT_EQ(out.exitCode, 0) << out.output;
  }
}

// Each parameterised Linux entry, run through the real executor against stand-ins for the tools it
// calls, hands the parameter over as one literal text.
TEST(LibraryTables, LinuxEntriesPassTheParameterLiterally) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path rec = dir / "rec";
  fs::create_directories(bin);
  fs::create_directories(rec);
  const std::string script =
      "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; printf 'stdin='; "
      "cat; } > '" +
      rec.string() + "'/\"${0##*/}\"\n";
  // Includes the alternatives for one job, such as spd-say beside espeak-ng, so the test also sees
  // which of them an entry picks.
  for (const char* tool :
       {"xdg-open", "spd-say", "espeak-ng", "wl-copy", "xclip", "xsel", "ping", "host", "getent", "find"}) {
    writeAll(bin / tool, script);
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  runner::Executor executor(std::make_shared<runner::UnavailableTerminalLauncher>(),
                            {.searchPath = bin.string() + ":/usr/bin:/bin"});

  // Holds blanks, both kinds of quote, two forms of command substitution and a backslash. Had a
  // shell evaluated it, the record would show pwned or the output of id in place of the text, or
  // the text split into several arguments.
  const std::string param = "a b'c\"d $(echo pwned) `id` \\e";
  const char* home = std::getenv("HOME");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Copying picks its tool by this variable, so the expected tool follows the session the test
  // runs in. An empty value counts as no Wayland.
  const bool wl = wayland && *wayland;
  // Maps an entry to the tool that must run and the exact record it leaves. Speak Text expects --
  // before the parameter, which keeps a text starting with a dash from being read as an option.
  // Copying hands the text over on standard input, so it appears after "stdin=" and not as an
  // argument.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"Open Website", {"xdg-open", "arg=" + param + "\nstdin="}},
      {"Open File or Folder", {"xdg-open", "arg=" + param + "\nstdin="}},
      {"Speak Text", {"spd-say", "arg=-w\narg=--\narg=" + param + "\nstdin="}},
      {"Copy Text to Clipboard",
       wl ? std::pair{std::string("wl-copy"), "stdin=" + param}
          : std::pair{std::string("xclip"), "arg=-selection\narg=clipboard\nstdin=" + param}},
      {"Ping Host", {"ping", "arg=-c\narg=4\narg=" + param + "\nstdin="}},
      {"Look Up Host", {"host", "arg=" + param + "\nstdin="}},
      {"Find File by Name",
       {"find", "arg=" + std::string(home ? home : "") + "\narg=-type\narg=f\narg=-iname\narg=*" + param +
                    "*\nstdin="}},
  };
  int checked = 0;
  for (const CommandLibraryItem& e : libraryItemsLinux("https://ip.example.test")) {
    if (!e.allowParameters) continue;
    SCOPED_TRACE(e.name);
    // A new entry with a parameter fails here until it gets its expected record, and the at()
    // below cannot throw.
    ASSERT_TRUE(expected.contains(e.name));
    // Emptied before each run, so the listing afterwards shows only what this entry called.
    fs::remove_all(rec);
    fs::create_directories(rec);
    models::Command cmd{.command = e.command, .kind = e.kind, .allowParameters = true};
    runner::ExecutionResult out = executor.ExecuteCommand(cmd, param, 10);
    EXPECT_TRUE(out.Success) << out.Output;
    const auto& [tool, received] = expected.at(e.name);
    std::vector<std::string> ran;
    for (const auto& f : fs::directory_iterator(rec)) ran.push_back(f.path().filename().string());
    // Exactly one tool: once the first choice has worked, no alternative may run as well, or a
    // text would be spoken or copied twice.
    EXPECT_EQ(ran, std::vector<std::string>{tool});
    // Compares the whole record, so an extra argument or a newline added to standard input is
    // caught too.
    EXPECT_EQ(readAll(rec / tool), received);
    ++checked;
  }
  // Keeps the loop from passing with nothing checked, for instance if the entries lost their
  // allowParameters flag.
  EXPECT_EQ(checked, 7);
}

}  // namespace
}  // namespace quobex::app
