// The backend mode. The program always runs as "cloudflare"; the other known mode survives only in
// data (its relay record in the settings, its plain file names that an erase removes).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quobex::backend {

using Mode = std::string_view;

inline constexpr Mode kVuzuDavazo = "vuzuDavazo";
inline constexpr Mode kCloudflare = "cloudflare";

bool Valid(Mode m);
std::string AccountAPIBaseURL(Mode m);
std::string CloudAPIBaseURL(Mode m);
// The per-mode name of a data file: account-token.dat becomes account-token.cloudflare.dat, the
// folder Profile becomes Profile.cloudflare. Other modes keep the path unchanged.
std::string NamespacedPath(Mode m, std::string_view path);
constexpr std::array<Mode, 2> All() { return {kVuzuDavazo, kCloudflare}; }

}  // namespace quobex::backend
