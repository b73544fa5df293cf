// The command library's built-in tables: the Windows one exactly as a Windows build ships it, and
// the Linux one this build offers, with the same entries, order, categories, names, voices, kinds
// and parameter flags, whose commands do the same job here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/library/command_library.h"

namespace quobex::app {

// publicIPEchoURL: the HTTPS address of the public IP-echo service that "Public IP Address" asks.
std::vector<CommandLibraryItem> libraryItemsWindows(std::string_view publicIPEchoURL);
std::vector<CommandLibraryItem> libraryItemsLinux(std::string_view publicIPEchoURL);
// A fresh copy of the table of the platform this build runs on, with the installation's service.
std::vector<CommandLibraryItem> platformCommandLibraryItems();

// The start of an sh command text that goes on only when the tool is installed, and otherwise
// ends saying what is missing (missing: one sentence, no apostrophe).
std::string requireTool(std::string_view tool, std::string_view missing);

}  // namespace quobex::app
