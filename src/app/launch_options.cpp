#include "app/launch_options.h"

#include <algorithm>

namespace quobex::app {

LaunchOptions parseLaunchOptions(const std::vector<std::string>& args) {
  LaunchOptions out;
  if (args.size() == 1 && args[0] == kHelpOption) out.information = LaunchOptions::Information::Help;
  if (args.size() == 1 && args[0] == kVersionOption) out.information = LaunchOptions::Information::Version;
  // Anywhere on the line, as launchers may add words of their own; only the exact word.
  out.showWindow = std::ranges::find(args, kShowWindowOption) != args.end();
  return out;
}

}  // namespace quobex::app
