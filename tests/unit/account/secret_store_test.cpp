/*
 * Exercises the token store and its key file on a real file system. A save seals the secret with
 * the protector's key and writes it to the target; a read opens it with the same key. The tests
 * hold the store to three rules: a failed save leaves the old bytes and no temporary file, a blob
 * that cannot be opened is reported and left alone, and a read never makes a key. The last test
 * works on environment variables instead and restores them at its end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "account/file_secret_protector.h"
#include "account/token_store.h"
#include "fakes/test_support.h"

namespace quobex::account {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Names in dir (recursively) that the writer's temporary files would have.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quobex-")) out.push_back(e.path().string());
  }
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits but keeps set-ID and sticky, so comparing with 0700 also shows that
  // none of those is set.
  return st.st_mode & 07777;
}

class SecretStore : public ::testing::Test {
 protected:
  // Gives a new store on each call with the shared protector, so a later Get has to work from the
  // file and the key, not from an earlier store's memory.
  std::shared_ptr<TokenStore> Store(const fs::path& p) { return NewTokenStore(p, protector); }
  // Keys live apart from data, so checks on the data folder see just what the store wrote there.
  // Both this and data come before protector, whose path is built from keys.
  TempDir keys;
  TempDir data;
  std::shared_ptr<FileSecretProtector> protector =
      std::make_shared<FileSecretProtector>(keys / "quobex-host" / "secret-store.key");
};

TEST_F(SecretStore, FailedWritesLeaveTheOldTargetAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> setUp;  // gives the target; the old bytes go in "old"
  };
  // Each target fails for its own reason: a file cannot replace a folder, a file cannot serve as a
  // parent folder, and C calls would cut the third path at its NUL and hit "a".
  const std::vector<Case> cases = {
      {"target is a non-empty folder",
       [](const fs::path& d) {
         fs::create_directory(d / "target");
         writeAll(d / "target" / "inner", "old");
         return d / "target";
       }},
      {"a file where the folder should be",
       [](const fs::path& d) {
         writeAll(d / "folder", "old");
         return d / "folder" / "target";
       }},
      {"a NUL in the path",
       [](const fs::path& d) {
         writeAll(d / "a", "old");  // what the path would name when cut at its NUL
         // The length 2 is needed: without it the literal would end at its leading NUL and add
         // nothing to the path.
         return fs::path((d / "a").string() + std::string("\0b", 2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path target = c.setUp(d.path());
    auto saved = Store(target)->Save("new secret");
    EXPECT_FALSE(saved);
    // Looks at every regular file instead of the target, which may be a folder or not exist. A
    // stray file with other content fails here as well.
    for (const auto& e : fs::recursive_directory_iterator(d.path())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(readAll(e.path()), "old") << e.path();
      }
    }
    EXPECT_EQ(leftovers(d.path()), std::vector<std::string>{});
  }
}

TEST_F(SecretStore, AWritePastTheFileSizeLimitLeavesTheOldSecret) {
  const fs::path target = data / "account-token.cloudflare.dat";
  ASSERT_TRUE(Store(target)->Save("old secret"));
  const std::string before = readAll(target);

  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test program keeps its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing the child
    struct rlimit lim {
      // The soft and the hard limit, in bytes.
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // 65536 bytes cannot fit under the limit of 4096. The child reports 0 when the save failed as
    // wanted, and leaves through _exit so that it runs no destructors: its copies of the TempDir
    // objects would otherwise clean up folders the parent still uses.
    auto r = Store(target)->Save(std::string(64 * 1024, 'x'));
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the oversized save did not fail";
  EXPECT_EQ(readAll(target), before);
  // Equal bytes are not quite enough; the old secret must also still open with the key.
  EXPECT_EQ(*Store(target)->Get(), "old secret");
  EXPECT_EQ(leftovers(data.path()), std::vector<std::string>{});
}

TEST_F(SecretStore, RoundTripOfABlankAndRefusalOfEmpty) {
  const fs::path target = data / "sub" / "account-token.cloudflare.dat";
  auto store = Store(target);
  // A blank is a secret like any other and must come back untrimmed.
  ASSERT_TRUE(store->Save(" "));
  EXPECT_EQ(*store->Get(), " ");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(target.parent_path()), 0700u);
  EXPECT_EQ(leftovers(data.path()), std::vector<std::string>{});

  const std::string before = readAll(target);
  // Get answers "" for a missing file, as checked below, so an empty secret could not be told
  // apart from none.
  auto empty = store->Save("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "account token is empty");
  EXPECT_EQ(readAll(target), before);

  ASSERT_TRUE(store->Delete());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(store->Delete());  // a missing file is no error
  auto missing = store->Get();
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, "");
}

TEST_F(SecretStore, SealedBlobsAreFreshAndHoldNoPlainText) {
  const fs::path a = data / "a.dat", b = data / "b.dat";
  ASSERT_TRUE(Store(a)->Save("the same secret"));
  ASSERT_TRUE(Store(b)->Save("the same secret"));
  const std::string blobA = readAll(a), blobB = readAll(b);
  // One version byte, a 12-byte nonce, the ciphertext at the length of the plain text, and a
  // 16-byte tag: 1 + 12 + 15 + 16 = 44.
  EXPECT_EQ(blobA.size(), 1 + 12 + std::string("the same secret").size() + 16);
  EXPECT_EQ(blobA[0], '\x01');
  EXPECT_NE(blobA, blobB);  // a fresh nonce for every seal
  EXPECT_EQ(blobA.find("secret"), std::string::npos);
}

TEST_F(SecretStore, DamagedForeignAndKeylessBlobsAreRefused) {
  const fs::path target = data / "account-token.cloudflare.dat";
  ASSERT_TRUE(Store(target)->Save("access-token-1"));
  const std::string sealed = readAll(target);

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::shared_ptr<TokenStore> reader;
  };
  TempDir otherKeys;
  auto foreign = std::make_shared<FileSecretProtector>(otherKeys / "k" / "secret-store.key");
  // Without this save the foreign key file would not exist, and the last case would test a missing
  // key instead of a wrong one.
  ASSERT_TRUE(NewTokenStore(data / "foreign-key-maker.dat", foreign)->Save("x"));  // makes its key
  std::vector<Case> cases;
  cases.push_back({"one bit flipped in the ciphertext",
                   [&] {
                     std::string b = sealed;
                     // Offset 13 is the first ciphertext byte, after the version and the nonce.
                     b[1 + 12] ^= 0x01;
                     writeAll(target, b);
                   },
                   Store(target)});
  // Removes 4 of the 16 tag bytes; the ciphertext itself stays whole.
  cases.push_back(
      {"the tag cut short", [&] { writeAll(target, sealed.substr(0, sealed.size() - 4)); }, Store(target)});
  cases.push_back({"another version byte",
                   [&] {
                     std::string b = sealed;
                     b[0] = '\x02';
                     writeAll(target, b);
                   },
                   Store(target)});
  // Unlike a missing file, which reads as no secret, an empty one is an error.
  cases.push_back({"an empty file", [&] { writeAll(target, ""); }, Store(target)});
  // The sealed bytes are put back whole, since the cases before this one damaged the target; the
  // key is all that differs.
  cases.push_back({"another user's key", [&] { writeAll(target, sealed); }, NewTokenStore(target, foreign)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Taken after the damage, to show that Get neither repairs nor removes the file.
    const std::string onDisk = readAll(target);
    auto got = c.reader->Get();
    ASSERT_FALSE(got);
    // The message is the same whatever the cause.
    EXPECT_EQ(got.error().message, kUnprotectFailed);
    EXPECT_EQ(readAll(target), onDisk);  // left as it was
  }

  // Without the key nothing opens, and reading never makes a new key.
  writeAll(target, sealed);
  ASSERT_TRUE(fs::remove(protector->keyPath()));
  auto keyless = Store(target)->Get();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message, kUnprotectFailed);
  EXPECT_FALSE(fs::exists(protector->keyPath()));
}

TEST_F(SecretStore, TheKeyIsARandomPrivateFileOutsideTheDataFolder) {
  ASSERT_TRUE(Store(data / "s.dat")->Save("secret"));
  const fs::path key = protector->keyPath();
  // 32 bytes make a 256-bit key.
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);
  // A key that others may read is not used.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_FALSE(Store(data / "s.dat")->Get());
  // A new target, so the refusal can come only from the key file's mode and not from an existing
  // blob.
  EXPECT_FALSE(Store(data / "t.dat")->Save("secret"));
}

TEST(SecretKeyPath, FollowsTheUsersDataHome) {
  // The values are copied into strings at once, because a later setenv or unsetenv may invalidate
  // the pointers from getenv. The pointers themselves serve afterwards just to tell set from
  // unset.
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";

  ::setenv("XDG_DATA_HOME", "/srv/data-home", 1);
  EXPECT_EQ(defaultSecretKeyPath(), fs::path("/srv/data-home/quobex-host/secret-store.key"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_DATA_HOME is passed over in favour of .local/share under HOME, the same result
  // as when it is unset.
  EXPECT_EQ(defaultSecretKeyPath(), fs::path("/home/someone/.local/share/quobex-host/secret-store.key"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(defaultSecretKeyPath(), fs::path("/home/someone/.local/share/quobex-host/secret-store.key"));

  // No unset branch is needed here, as the variable was already removed above; HOME was set by
  // this test and does need one.
  if (oldXdg) ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  if (oldHome) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quobex::account
