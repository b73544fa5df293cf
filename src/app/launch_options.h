// What a launch's command line asks for. Arguments the program does not know are left alone: a
// later launch forwards them to the running instance as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quobex::app {

inline constexpr std::string_view kHelpOption = "--help";
inline constexpr std::string_view kVersionOption = "--version";
// Asks the running instance to show and focus its window instead of offering to replace it; with
// no instance running the launch starts as usual. The desktop entry's window action runs it, for
// desktops whose tray cannot be reached from the keyboard.
inline constexpr std::string_view kShowWindowOption = "--show-window";

struct LaunchOptions {
  // --help or --version alone on the line: answered on the standard output, nothing starts.
  enum class Information { None, Help, Version };
  Information information = Information::None;
  bool showWindow = false;
};

// The arguments after the program's name.
LaunchOptions parseLaunchOptions(const std::vector<std::string>& args);

}  // namespace quobex::app
