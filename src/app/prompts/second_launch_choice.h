// The second-launch choice: a later launch asks whether to quit the instance that runs and take its
// place (2) or to quit itself (0). The platform-free model: its size and texts, its
// state, and what each input does to it.
#pragma once

#include <atomic>
#include <string_view>

#include "app/prompts/input.h"
#include "app/prompts/prompt_slot.h"

namespace quobex::app::prompts {

// secondInstanceLaunchChoice: nothing else is ever given.
inline constexpr int kQuitThisLaunch = 0;
inline constexpr int kReplaceRunningInstance = 2;

inline constexpr std::string_view kChoiceWindowClass = "QuobexSecondInstanceChoice";
inline constexpr std::string_view kChoiceWindowTitle = "Quobex Already Running";
inline constexpr int kChoiceWidth = 660;
inline constexpr int kChoiceHeight = 340;
inline constexpr int kChoiceFooterHeight = 68;

inline constexpr std::string_view kChoiceTitle = "Quobex is already running";
inline constexpr std::string_view kChoiceBody =
    "Another Quobex Host is running in the system tray.\r\n\r\n"
    "Quit the other instance to continue with this launch, or quit this launch and leave the existing "
    "host running.";
inline constexpr std::string_view kChoiceReplaceLabel = "Quit Other & Use This";
inline constexpr std::string_view kChoiceQuitLabel = "Quit This";

// The fallback question when the window cannot be made: Yes/No, No the default.
inline constexpr std::string_view kChoiceFallbackCaption = "Quobex Already Running";
inline constexpr std::string_view kChoiceFallbackText =
    "Quobex is already running in the system tray.\n\n"
    "Choose Yes to quit the other instance and use this launch.\n"
    "Choose No to quit this launch.";
enum class FallbackAnswer { kYes, kNo, kClosed };
int choiceFromFallback(FallbackAnswer answer);

// secondInstanceChoiceWindowState. `window` is the platform's window, null until it exists and again once
// it is destroyed; it and `done` may be read from another thread (the raise check), the rest only on
// the prompt's own thread.
struct SecondLaunchChoiceState {
  std::atomic<void*> window{nullptr};
  std::atomic<bool> done{false};
  int choice = kQuitThisLaunch;
};

// The primary button is "Quit Other & Use This" (2), the secondary "Quit This" (0); Enter without
// a focused control answers 2, Escape, the close mark and a close request 0.
Reaction handleSecondLaunchChoiceInput(SecondLaunchChoiceState& s, const Input& in);

PromptSlot<SecondLaunchChoiceState>& secondLaunchChoiceSlot();

}  // namespace quobex::app::prompts
