/*
 * Exercises the device store through its public calls, on real files in a temporary folder. The
 * usual path is to write a starting file, open a store on it, make changes, and then compare what
 * the calls returned, what the store serves and what a second store loads from the same file. The
 * two stores have only the file in common, so the second one is opened after the changes it should
 * see have returned. The tables go through statuses, untidy texts, unreadable files and failed
 * saves, and the last test runs writers and a reader side by side.
 */
#include "devices/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "fakes/test_support.h"

namespace quobex::devices {
namespace {

namespace fs = std::filesystem;
using models::DeviceMetadata;
using models::TrustedDevice;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

const Time kT0 = Time::fromUnix(1714550400);  // 2024-05-01T08:00:00Z
const Time kT1 = Time::fromUnix(1714554000);  // an hour later

// Name, model, versions, address and key name all differ from what the check-ins below send, so an
// updated field can be told from an untouched one. The texts are already in the store's tidy form,
// so loading such a record does not rewrite the file.
TrustedDevice stored(std::string id, std::string status, Time lastSeen = kT0) {
  TrustedDevice d;
  d.deviceID = std::move(id);
  d.name = "Old name";
  d.model = "iPhone 14 Pro Max";
  d.systemName = "iOS";
  d.systemVersion = "17.0";
  d.appVersion = "1.0";
  d.firstSeen = kT0;
  d.lastSeen = lastSeen;
  d.lastIPAddress = "10.0.0.1";
  d.status = std::move(status);
  d.apiKeyName = "API Key 1";
  return d;
}

// The model is sent as an identifier, which the store turns into "iPhone 15 Pro Max" before
// keeping it.
DeviceMetadata meta(std::string id) {
  return {.deviceID = std::move(id),
          .name = "New name",
          .model = "iPhone16,2",
          .systemName = "iOS",
          .systemVersion = "17.4",
          .appVersion = "2.0"};
}

// Comparable text of what a store holds, in file order as List gives it for equal times.
std::string Snapshot(const Store& s) { return json::encode(s.List()); }

// Looks in the given folder only, not below it. The prefix has to follow the names given to
// temporary files: if those change and this does not, the list is empty whatever was left behind.
std::vector<std::string> leftoverTemps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".trusted-devices-")) out.push_back(name);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder. The
// cases of a table share that folder and put their own starting file in place.
class StoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "trusted-devices.json"; }
  void writeDevices(const std::vector<TrustedDevice>& list) { writeAll(file(), json::encodeIndent(list)); }

  TempDir dir_;
};

// Crosses the stored status with whether the phone asks for approval. A rejected phone that does
// not ask stays rejected and keeps its old time and address; if it asks, it becomes pending, needs
// a prompt and gets both new values. An approved phone that asks stays approved without a prompt.
// A status the store does not know is left as it is, and only the address is updated, not the
// time.
TEST_F(StoreTest, CheckInTable) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: an unknown phone
    bool approvalRequested;
    const char* wantStatus;
    bool wantPrompt;
    bool wantSeen;  // lastSeen becomes now
    bool wantIP;    // lastIPAddress becomes the address
  };
  const Case cases[] = {
      {"first check-in", nullptr, false, "pending", true, true, true},
      {"first check-in asking", nullptr, true, "pending", true, true, true},
      {"pending", "pending", false, "pending", false, true, true},
      {"pending asking again", "pending", true, "pending", true, true, true},
      {"rejected", "rejected", false, "rejected", false, false, false},
      {"rejected asking", "rejected", true, "pending", true, true, true},
      {"removed", "removed", false, "removed", false, false, false},
      {"removed asking", "removed", true, "pending", true, true, true},
      {"approved", "approved", false, "approved", false, true, true},
      {"approved asking", "approved", true, "approved", false, true, true},
      {"unknown status asking", "blocked", true, "blocked", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file(), ec);
    // A second phone is in the list in every case, to show that a check-in leaves other records
    // alone.
    std::vector<TrustedDevice> initial{stored("other", "approved")};
    if (c.stored) initial.push_back(stored("phone", c.stored));
    writeDevices(initial);

    auto store = NewStore(file());
    ASSERT_FALSE(store->loadError());
    auto r = store->CheckIn(meta("phone"), "10.0.0.2", "API Key 2", c.approvalRequested, kT1);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->approvalPromptNeeded, c.wantPrompt);

    // What was returned, what the store serves and what a fresh load reads all agree.
    auto reloaded = NewStore(file());
    ASSERT_FALSE(reloaded->loadError());
    ASSERT_TRUE(store->Get("phone"));
    ASSERT_TRUE(reloaded->Get("phone"));
    for (const TrustedDevice& d : {r->device, *store->Get("phone"), *reloaded->Get("phone")}) {
      EXPECT_EQ(d.deviceID, "phone");
      EXPECT_EQ(d.status, c.wantStatus);
      EXPECT_EQ(d.name, "New name");  // metadata applies whatever the status
      EXPECT_EQ(d.model, "iPhone 15 Pro Max");
      EXPECT_EQ(d.systemVersion, "17.4");
      EXPECT_EQ(d.appVersion, "2.0");
      EXPECT_EQ(d.apiKeyName, "API Key 2");
      // Set when the record is made and kept from then on, even when a removed phone asks again
      // and goes back to pending.
      EXPECT_EQ(d.firstSeen, c.stored ? kT0 : kT1);
      EXPECT_EQ(d.lastSeen, c.wantSeen ? kT1 : kT0);
      EXPECT_EQ(d.lastIPAddress, c.wantIP ? "10.0.0.2" : "10.0.0.1");
    }
    EXPECT_EQ(reloaded->List().size(), initial.size() + (c.stored ? 0 : 1));
    EXPECT_EQ(reloaded->Get("other")->lastSeen, kT0);
  }
}

// Texts sent by a phone are percent-decoded, trimmed, stripped of invalid UTF-8 and cut to 1024
// bytes. "  Kitchen%20Phone \t" becomes "Kitchen Phone", and the stray byte in the system name
// disappears.
TEST_F(StoreTest, CheckInCleansAndBoundsMetadata) {
  auto store = NewStore(file());
  DeviceMetadata md{.deviceID = "ab%41",
                    .name = "  Kitchen%20Phone \t",
                    .model = " iPhone18,1 ",
                    .systemName = "i\xffOS",
                    .systemVersion = "",
                    .appVersion = "2.0%"};
  // Counted from 0, "a" is byte 0 and each é takes two bytes, at 1 and 2, 3 and 4, and so on. A
  // cut after 1024 bytes would split the é at 1023 and 1024, so the name has to end one byte
  // earlier, with "a" and 511 whole é.
  std::string longName = "a";
  for (int i = 0; i < 1000; ++i) longName += "\xc3\xa9";  // é; byte 1023 starts one
  DeviceMetadata other{.deviceID = std::string(1100, 'x'), .name = longName, .model = ""};

  auto r = store->CheckIn(md, "10.0.0.2", "API Key 1", false, kT1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->device.deviceID, "ab%41");  // the caller decoded it already
  EXPECT_EQ(r->device.name, "Kitchen Phone");
  EXPECT_EQ(r->device.model, "iPhone (iPhone18,1)");
  EXPECT_EQ(r->device.systemName, "iOS");
  EXPECT_EQ(r->device.appVersion, "2.0%");  // a malformed escape keeps the text

  auto r2 = store->CheckIn(other, "10.0.0.3", "", false, kT1);
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->device.deviceID, std::string(1024, 'x'));
  EXPECT_EQ(r2->device.name.size(), 1023u);
  EXPECT_TRUE(text::isValidUTF8(r2->device.name));
  EXPECT_EQ(r2->device.model, "Unknown Apple device");
  // The phone is kept under the shortened ID, so the first 1024 bytes are what finds it.
  EXPECT_TRUE(store->Get(std::string(1024, 'x')));

  // A reload finds both phones under the same IDs and has nothing to rewrite.
  const std::string bytes = readAll(file());
  auto reloaded = NewStore(file());
  ASSERT_FALSE(reloaded->loadError());
  ASSERT_TRUE(reloaded->Get("ab%41"));
  // "abA" is what "ab%41" becomes when decoded. Finding it would mean that loading had decoded the
  // ID and so changed which phone the record belongs to.
  EXPECT_FALSE(reloaded->Get("abA"));
  EXPECT_EQ(reloaded->Get("ab%41")->model, "iPhone (iPhone18,1)");
  EXPECT_EQ(Snapshot(*reloaded), Snapshot(*store));
  EXPECT_EQ(readAll(file()), bytes);
}

// Loading tidies the texts of each record and saves the list only if that changed something.
// "iPhone (iPhone16,2)" holds a known identifier, so it becomes "iPhone 15 Pro Max" and the file
// is rewritten; "iPad (iPad13,4)" comes out as it went in, so the file is left alone.
TEST_F(StoreTest, LoadNormalisesStoredRecords) {
  struct Case {
    const char* name;
    std::function<void(TrustedDevice&)> edit;
    std::function<void(const TrustedDevice&)> check;
    // Whether loading has to save the list back. A needless rewrite fails the case just as a
    // missing one does.
    bool rewritten;
  };
  const Case cases[] = {
      {"readable form of a known identifier", [](TrustedDevice& d) { d.model = "iPhone (iPhone16,2)"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "iPhone 15 Pro Max"); }, true},
      {"bare unknown identifier", [](TrustedDevice& d) { d.model = "iPhone18,1"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "iPhone (iPhone18,1)"); }, true},
      {"readable form of an unknown identifier", [](TrustedDevice& d) { d.model = "iPad (iPad13,4)"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "iPad (iPad13,4)"); }, false},
      {"parenthesis at the start is not unwrapped", [](TrustedDevice& d) { d.model = "(iPhone16,2)"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "(iPhone16,2)"); }, false},
      {"inner text that is no phone", [](TrustedDevice& d) { d.model = "Pixel (8,1)"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "Pixel (8,1)"); }, false},
      {"empty model", [](TrustedDevice& d) { d.model = ""; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.model, "Unknown Apple device"); }, true},
      {"escaped, padded texts",
       [](TrustedDevice& d) {
         // Decoding has to come before trimming: the text first becomes "  Bob! " and then "Bob!".
         // Trimmed first, it would keep the space that came from %20.
         d.name = " %20Bob%21 ";
         d.appVersion = "2.1 ";
       },
       [](const TrustedDevice& d) {
         EXPECT_EQ(d.name, "Bob!");
         EXPECT_EQ(d.appVersion, "2.1");
       },
       true},
      {"device ID is not decoded again", [](TrustedDevice& d) { d.deviceID = "a%41"; },
       [](const TrustedDevice& d) { EXPECT_EQ(d.deviceID, "a%41"); }, false},
      {"already tidy", [](TrustedDevice&) {}, [](const TrustedDevice& d) { EXPECT_EQ(d.name, "Old name"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedDevice d = stored("phone", "approved");
    c.edit(d);
    // Compact on purpose: any rewrite shows as the indented form.
    const std::string original = json::encode(std::vector{d});
    writeAll(file(), original);

    auto store = NewStore(file());
    ASSERT_FALSE(store->loadError()) << store->loadError()->message;
    auto list = store->List();
    ASSERT_EQ(list.size(), 1u);
    c.check(list[0]);
    const std::string now = readAll(file());
    if (c.rewritten) {
      EXPECT_EQ(now, json::encodeIndent(list));
    } else {
      EXPECT_EQ(now, original);
    }
  }
}

TEST_F(StoreTest, MissingOrBlankFileIsAnEmptyList) {
  {
    auto store = NewStore(file());
    EXPECT_FALSE(store->loadError());
    EXPECT_TRUE(store->List().empty());
    EXPECT_FALSE(fs::exists(file()));  // nothing is written until a change
  }
  // White space alone is not valid JSON, so the store has to tell a blank file from a malformed
  // one. Loading leaves these bytes as they are, and the first change replaces them.
  writeAll(file(), " \n\t \r\n");
  auto store = NewStore(file());
  EXPECT_FALSE(store->loadError());
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(readAll(file()), " \n\t \r\n");
  ASSERT_TRUE(store->CheckIn(meta("phone"), "10.0.0.2", "", false, kT1));
  EXPECT_EQ(NewStore(file())->List().size(), 1u);
}

// A store that could not read its file shows an empty list and answers each change with the load
// error. A change saved from that empty list would replace whatever the file holds, so the bytes
// have to be the same afterwards.
TEST_F(StoreTest, LoadErrorIsStickyAndRefusesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"malformed JSON", [](const fs::path& p) { writeAll(p, R"([{"deviceID": "phone", )"); }},
      {"wrong type", [](const fs::path& p) { writeAll(p, R"([{"deviceID": "phone", "lastSeen": 5}])"); }},
      {"not an array", [](const fs::path& p) { writeAll(p, R"({"deviceID": "phone"})"); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file(), ec);
    c.make(file());
    // A folder has no bytes to compare, so the check for unchanged content applies to the regular
    // files only.
    const bool isFile = fs::is_regular_file(file());
    const std::string before = isFile ? readAll(file()) : "";

    auto store = NewStore(file());
    ASSERT_TRUE(store->loadError());
    // The text is taken from the store rather than written out here: the rule is that every change
    // repeats the same error, whatever its wording.
    const std::string want = store->loadError()->message;
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(store->List().empty());
    EXPECT_FALSE(store->Get("phone"));

    auto checkIn = store->CheckIn(meta("phone"), "10.0.0.2", "", true, kT1);
    ASSERT_FALSE(checkIn);
    EXPECT_EQ(checkIn.error().message, want);
    auto activity = store->UpdateApprovedActivity("phone", "10.0.0.2", kT1);
    ASSERT_FALSE(activity);
    EXPECT_EQ(activity.error().message, want);
    // In a store that loaded well, changing an unknown phone succeeds and gives no device. The
    // failure here therefore comes from the load error and not from the missing phone.
    auto set = store->SetStatus("phone", "removed");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, want);
    auto setIf = store->SetStatusIf("phone", "pending", "approved");
    ASSERT_FALSE(setIf);
    EXPECT_EQ(setIf.error().message, want);
    auto del = store->Delete("phone");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, want);

    // Refused twice over: the error does not wear off.
    EXPECT_FALSE(store->CheckIn(meta("phone"), "10.0.0.2", "", true, kT1));
    EXPECT_TRUE(store->List().empty());
    if (isFile) {
      EXPECT_EQ(readAll(file()), before);
    }
    EXPECT_TRUE(leftoverTemps(dir_.path()).empty());
  }
}

// Makes the save of each change fail and expects memory to be as it was before. A later save that
// works then shows that nothing of the failed change was kept back to be written with it.
TEST_F(StoreTest, FailedSaveLeavesNoTrace) {
  struct Case {
    const char* name;
    std::function<bool(Store&)> change;  // gives whether the change failed
  };
  const Case cases[] = {
      {"check-in of a new phone",
       [](Store& s) { return !s.CheckIn(meta("new"), "10.0.0.9", "API Key 3", true, kT1); }},
      {"check-in of a known phone",
       [](Store& s) { return !s.CheckIn(meta("approved"), "10.0.0.9", "API Key 3", true, kT1); }},
      {"check-in that asks for approval",
       [](Store& s) { return !s.CheckIn(meta("rejected"), "10.0.0.9", "API Key 3", true, kT1); }},
      {"activity", [](Store& s) { return !s.UpdateApprovedActivity("approved", "10.0.0.9", kT1); }},
      {"status", [](Store& s) { return !s.SetStatus("approved", "removed"); }},
      {"expected status", [](Store& s) { return !s.SetStatusIf("rejected", "rejected", "pending"); }},
      {"delete", [](Store& s) { return !s.Delete("approved"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file(), ec);
    // None of the failing changes touches the phone "pending", so it is free for the save that has
    // to work at the end.
    writeDevices(
        {stored("approved", "approved"), stored("rejected", "rejected"), stored("pending", "pending")});
    auto store = NewStore(file());
    ASSERT_FALSE(store->loadError());
    const std::string before = Snapshot(*store);

    // A folder where the file should be makes the final rename fail.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_TRUE(c.change(*store));
    EXPECT_EQ(Snapshot(*store), before);
    EXPECT_FALSE(store->Get("new"));
    EXPECT_TRUE(leftoverTemps(dir_.path()).empty());

    // The next save writes memory as it was, with only that save's own change.
    fs::remove(file());
    // Unlike a failed load, a failed save does not block the store: the next change goes through
    // as soon as the path can be written.
    ASSERT_TRUE(store->SetStatus("pending", "approved"));
    auto reloaded = NewStore(file());
    ASSERT_FALSE(reloaded->loadError());
    ASSERT_EQ(reloaded->List().size(), 3u);
    EXPECT_EQ(reloaded->Get("approved")->lastSeen, kT0);
    EXPECT_EQ(reloaded->Get("approved")->status, "approved");
    EXPECT_EQ(reloaded->Get("approved")->name, "Old name");
    EXPECT_EQ(reloaded->Get("rejected")->status, "rejected");
    EXPECT_EQ(reloaded->Get("pending")->status, "approved");
  }
}

// The calls that change a status or delete answer on two levels: the outer result tells whether
// the call failed, the inner value whether it found a phone to change. No error together with an
// empty or false value means there was nothing to do.
TEST_F(StoreTest, StatusChangesAndDeletion) {
  writeDevices({stored("phone", "pending"), stored("Phone", "approved")});
  auto store = NewStore(file());

  // IDs differing in case are different phones.
  auto set = store->SetStatusIf("phone", "pending", "approved");
  ASSERT_TRUE(set);
  ASSERT_TRUE(*set);
  EXPECT_EQ((*set)->status, "approved");
  EXPECT_EQ(store->Get("Phone")->status, "approved");

  // A decision on a phone that was meanwhile removed finds nothing and changes nothing.
  ASSERT_TRUE(store->SetStatus("phone", "removed"));
  const std::string bytes = readAll(file());
  auto stale = store->SetStatusIf("phone", "pending", "approved");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(store->Get("phone")->status, "removed");
  EXPECT_EQ(readAll(file()), bytes);

  auto unknown = store->SetStatus("nobody", "removed");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto gone = store->Delete("PHONE");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // UpdateApprovedActivity touches only an approved phone.
  ASSERT_TRUE(store->UpdateApprovedActivity("phone", "10.0.0.7", kT1));
  EXPECT_EQ(store->Get("phone")->lastSeen, kT0);
  ASSERT_TRUE(store->UpdateApprovedActivity("Phone", "10.0.0.7", kT1));
  EXPECT_EQ(NewStore(file())->Get("Phone")->lastSeen, kT1);
  EXPECT_EQ(NewStore(file())->Get("Phone")->lastIPAddress, "10.0.0.7");

  // value_or(false) folds both levels into one: a failed save and a phone that was not found would
  // each give false here.
  ASSERT_TRUE(store->Delete("phone").value_or(false));
  ASSERT_TRUE(store->Delete("Phone").value_or(false));
  // Deleting the last phone leaves an empty array in the file, not an empty or missing file.
  EXPECT_EQ(readAll(file()), "[]");
}

// The removal observer hears of each phone removed or deleted once the change is saved, and of
// nothing else.
TEST_F(StoreTest, RemovalsAreToldOnceSaved) {
  writeDevices({stored("phone", "pending"), stored("Phone", "approved"), stored("other", "approved")});
  // The write callback reads this flag at each save, so the test can switch failures on and off
  // for one store.
  std::atomic<bool> failWrites{false};
  auto store = NewStore(file(), {.write = [&](const fs::path& p, std::string_view data) -> Result<> {
                                   if (failWrites) return fail("disk full");
                                   return files::writeAtomic(p, data);
                                 }});
  std::vector<std::string> told;
  // The list is checked right after each call without waiting, so the observer has to have run by
  // the time the call returns.
  store->setRemovalObserver([&](const std::string& id) { told.push_back(id); });

  // An approval and two calls for an unknown phone all succeed, yet none of them removes a phone,
  // so the observer must stay silent.
  ASSERT_TRUE(store->SetStatusIf("phone", "pending", "approved"));
  ASSERT_TRUE(store->SetStatus("nobody", "removed"));
  ASSERT_TRUE(store->Delete("nobody"));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(store->SetStatus("phone", "removed"));
  ASSERT_TRUE(store->Delete("Phone"));
  // A status set to removed and a deletion are told alike, by ID and in the order they were made.
  EXPECT_EQ(told, (std::vector<std::string>{"phone", "Phone"}));

  failWrites = true;
  EXPECT_FALSE(store->SetStatus("other", "removed"));
  EXPECT_FALSE(store->Delete("other"));
  EXPECT_EQ(told.size(), 2u);
  failWrites = false;
  // An empty function takes the observer away. The deletion that follows succeeds and would add a
  // third entry if the old observer were still called.
  store->setRemovalObserver({});
  ASSERT_TRUE(store->Delete("other"));
  EXPECT_EQ(told.size(), 2u);
}

// The file order is a, b, c, d. "b" is the newest and "d" one second older; "a" and "c" have equal
// times and keep their file order, which gives b, d, a, c.
TEST_F(StoreTest, ListIsNewestFirstAndStable) {
  writeDevices({stored("a", "approved", kT0), stored("b", "approved", kT1), stored("c", "approved", kT0),
                stored("d", "approved", kT1.add(std::chrono::seconds(-1)))});
  auto store = NewStore(file());
  std::vector<std::string> ids;
  for (const auto& d : store->List()) ids.push_back(d.deviceID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST_F(StoreTest, FileFormModeAndFolder) {
  // Neither "data" nor "sub" exists yet, so the store has to make both before it can save.
  const fs::path nested = dir_.path() / "data" / "sub" / "trusted-devices.json";
  auto store = NewStore(nested);
  ASSERT_TRUE(store->CheckIn(meta("phone"), "192.168.1.4", "API Key 1", false, kT0));
  // Comparing the whole text fixes the order of the keys, the indent of two spaces, the form of
  // the times and the absence of a final newline.
  EXPECT_EQ(readAll(nested), R"([
  {
    "deviceID": "phone",
    "name": "New name",
    "model": "iPhone 15 Pro Max",
    "systemName": "iOS",
    "systemVersion": "17.4",
    "appVersion": "2.0",
    "firstSeen": "2024-05-01T08:00:00Z",
    "lastSeen": "2024-05-01T08:00:00Z",
    "lastIPAddress": "192.168.1.4",
    "status": "pending",
    "apiKeyName": "API Key 1"
  }
])");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode. The file's mode is expected to be exactly
  // 0600, while the folder's mode below allows for the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the folder's mode is still 0700, since the mask takes bits from group and others only.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~mask);
  EXPECT_TRUE(leftoverTemps(nested.parent_path()).empty());
  EXPECT_EQ(store->Path(), nested);
}

// A known identifier gives its product name. An unknown one that starts with iPhone or iPad and
// has a comma is put in parentheses after that word, blank text gives a fixed name, and other text
// comes back as it is.
TEST(HumanReadableModel, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"iPhone15,3", "iPhone 14 Pro Max"},
      {"iPhone16,2", "iPhone 15 Pro Max"},
      {" iPhone17,2\n", "iPhone 16 Pro Max"},
      {"iPhone18,1", "iPhone (iPhone18,1)"},
      {"iPad13,4", "iPad (iPad13,4)"},
      {"iphone16,2", "iphone16,2"},  // prefixes and table are case-sensitive
      {"iPhone", "iPhone"},          // no comma, no identifier
      {"iPad Pro", "iPad Pro"},
      {"Pixel 8", "Pixel 8"},
      {"", "Unknown Apple device"},
      {" \t ", "Unknown Apple device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanReadableModel(c.in), c.want) << '"' << c.in << '"';
  }
}

// Eight threads check in fifteen new phones each while a reader keeps listing. All 120 records
// have to be in the file at the end, and each list read on the way has to be in order.
TEST_F(StoreTest, ConcurrentCheckInsAllLand) {
  auto store = NewStore(file());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto list = store->List();
      // Starts at 1 to compare each entry with the one before it, which also covers a list of none
      // or one. The length is not checked, as it grows while the writers run.
      for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i - 1].lastSeen < list[i].lastSeen) failures.fetch_add(1);
      }
      (void)store->Get("t0-d0");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-d" + std::to_string(i);
        // Gives each phone a second of its own: phone 3 of thread 2 gets 2 * 15 + 3 = 33. With no
        // time used twice, a record that ended up with another phone's time would show in the
        // reload.
        const Time at = kT0.add(std::chrono::seconds(t * kPerThread + i));
        auto r = store->CheckIn(meta(id), "10.0.0.2", "API Key 1", false, at);
        // Each ID is checked in once, so every check-in is a first one and has to ask for a
        // prompt.
        if (!r || !r->approvalPromptNeeded) failures.fetch_add(1);
      }
    });
  }
  // The order matters: the reader loops until done is set, so joining it any earlier would hang,
  // and setting done before the writers finish would end the reading too soon.
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);

  auto reloaded = NewStore(file());
  ASSERT_FALSE(reloaded->loadError());
  EXPECT_EQ(reloaded->List().size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = "t" + std::to_string(t) + "-d" + std::to_string(i);
      auto d = reloaded->Get(id);
      ASSERT_TRUE(d) << id;
      EXPECT_EQ(d->lastSeen, kT0.add(std::chrono::seconds(t * kPerThread + i)));
    }
  }
  // Besides the single records, the complete list in memory has to match the one read back, order
  // included.
  EXPECT_EQ(Snapshot(*reloaded), Snapshot(*store));
}

}  // namespace
}  // namespace quobex::devices
