#include "platform/linux/prompts/gtk_prompts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/prompts/prompt_backend.h"

namespace quobex::platform {
namespace {

// In a child of its own, since GTK remembers a failed open for the process.
TEST(GtkPrompts, WithoutADisplayTheChoiceIsQuitThisLaunch) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        app::prompts::setDefaultPromptBackend(std::make_shared<GtkPromptBackend>());
        // 10 + the answer, so that a crash or an early exit cannot pass for it.
        std::_Exit(10 + app::askSecondLaunchChoice());
      },
      ::testing::ExitedWithCode(10), "");
}

TEST(GtkPrompts, WithoutADisplayTheNoticeAnswersAsMinimise) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        GtkPromptBackend prompts;
        const auto a = prompts.showTrayCloseNotice(nullptr, true);
        std::_Exit(a == app::prompts::TrayNoticeAnswer{} && !prompts.trayCloseNoticeActive() ? 20 : 21);
      },
      ::testing::ExitedWithCode(20), "");
}

}  // namespace
}  // namespace quobex::platform
