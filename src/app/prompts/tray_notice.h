// The close-to-tray notice: closing the main window leaves the host running in the tray. It offers
// "Minimise to tray", "Quit App Fully" and "Don't show this again". Where the desktop shows no tray
// the window is minimised instead, and the notice says so and offers "Minimise". The platform-free
// model: its size and texts, its state, and what each input does to it.
#pragma once

#include <atomic>
#include <string_view>

#include "app/prompts/input.h"
#include "app/prompts/prompt_slot.h"

namespace quobex::app::prompts {

inline constexpr std::string_view kNoticeWindowClass = "QuobexTrayCloseNotice";
inline constexpr std::string_view kNoticeWindowTitle = "Quobex is still running";
inline constexpr int kNoticeWidth = 640;
inline constexpr int kNoticeHeight = 360;
inline constexpr int kNoticeFooterHeight = 72;

inline constexpr std::string_view kNoticeTitle = "Quobex is still running";
inline constexpr std::string_view kNoticeParagraphs[] = {
    "Quobex will continue running in the background from the system tray.",
    "Your HTTP server, scheduled tasks and iOS connections will remain active.",
    "Use the tray icon to reopen Quobex or quit it completely.",
};
// Without a tray.
inline constexpr std::string_view kNoticeNoTrayParagraphs[] = {
    "Quobex will continue running in the background, minimised.",
    "Your HTTP server, scheduled tasks and iOS connections will remain active.",
    "This desktop shows no tray icon: reopen Quobex from the taskbar or the window list.",
};
inline constexpr std::string_view kNoticeMinimiseLabel = "Minimise to tray";
inline constexpr std::string_view kNoticeNoTrayMinimiseLabel = "Minimise";
inline constexpr std::string_view kNoticeQuitLabel = "Quit App Fully";
inline constexpr std::string_view kCheckboxLabel = "Don't show this again";

// The paragraphs joined by sep ("\r\n\r\n" in the window, "\n\n" in the fallback dialog); those
// without a tray when trayShown is false.
std::string noticeBody(std::string_view sep, bool trayShown = true);

// What the notice ended with: exactly one of "Minimise to tray" (both flags false), "Quit App
// Fully" (fullyQuit) and closed without an answer (dismissed); dontShowAgain is the box's state then.
struct TrayNoticeAnswer {
  bool dontShowAgain = false;
  bool fullyQuit = false;
  bool dismissed = false;
  friend bool operator==(const TrayNoticeAnswer&, const TrayNoticeAnswer&) = default;
};

// trayNoticeState; `window` and `done` as in SecondLaunchChoiceState.
struct TrayNoticeState {
  std::atomic<void*> window{nullptr};
  std::atomic<bool> done{false};
  bool trayShown = true;  // set before the window is made
  bool dontShowAgain = false, fullyQuit = false, dismissed = false;

  TrayNoticeAnswer answer() const { return {dontShowAgain, fullyQuit, dismissed}; }
};

// The primary button's label: "Minimise to tray", or "Minimise" without a tray.
std::string_view noticeMinimiseLabel(bool trayShown);

// The primary button is "Minimise to tray", the secondary "Quit App Fully"; the check box flips
// "Don't show this again". Enter without a focused control does nothing.
Reaction handleTrayNoticeInput(TrayNoticeState& s, const Input& in);

PromptSlot<TrayNoticeState>& trayNoticeSlot();

}  // namespace quobex::app::prompts
