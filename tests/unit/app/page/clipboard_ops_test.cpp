// The page's clipboard write: nothing before the window exists, the text exactly as the page gave
// it, and a shell failure reported as a failure.
#include <gtest/gtest.h>

#include "app/page/bridge.h"
#include "app/page/clipboard_ops.h"
#include "base/json.h"
#include "fakes/recording_shell.h"

namespace quobex::app {
namespace {

class ClipboardWrite : public ::testing::Test {
 protected:
  void SetUp() override { ops_.bind(d_, nullptr); }
  Result<std::string> call(const std::string& text) {
    return d_.call("SetClipboardText", "[" + json::encode(text) + "]");
  }

  ShellLink link_;
  ClipboardOps ops_{link_};
  Dispatcher d_;
  testing::RecordingShell shell_;
};

TEST_F(ClipboardWrite, NothingBeforeTheWindowExists) {
  auto r = call("key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Quobex is still starting");
  EXPECT_EQ(shell_.clipboard, "");
}

TEST_F(ClipboardWrite, TheTextAsGivenUntrimmed) {
  link_.attach(&shell_);
  for (std::string text : {std::string("  key with spaces \t"), std::string("line\nbreak \xE2\x9C\x93")}) {
    ASSERT_TRUE(call(text)) << text;
    EXPECT_EQ(shell_.clipboard, text);
  }
}

TEST_F(ClipboardWrite, AShellFailureIsAFailure) {
  link_.attach(&shell_);
  ASSERT_TRUE(call("before"));
  shell_.clipboardError = Error{"the window has closed"};
  auto r = call("after");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not write the clipboard: the window has closed");
  EXPECT_EQ(shell_.clipboard, "before");
}

}  // namespace
}  // namespace quobex::app
