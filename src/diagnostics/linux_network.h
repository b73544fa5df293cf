// The Linux stand-in of the Windows network check: what stands between a phone on the local
// network and the host's port. It reads, without root where it can:
// - the listener: a listening TCP socket on the port in /proc/net/tcp and /proc/net/tcp6;
// - ufw: active when /etc/ufw/ufw.conf says ENABLED=yes; the port is let in when
//   /etc/default/ufw's incoming policy is ACCEPT or a rule in /etc/ufw/user.rules (or user6.rules)
//   allows it; those rules are root's to read, so as a user the answer is often "unknown";
// - firewalld: active when `systemctl is-active firewalld` says so; the port is let in when the
//   saved default zone (/etc/firewalld, then /usr/lib/firewalld) accepts everything or lists it;
// - nftables (with neither of the others): active when `systemctl is-active nftables` says so;
//   its rules need root to list and are not read, but the chain a rule goes into is taken from
//   /etc/nftables.conf.
// With the active firewall it gives the one command that opens the port (and UDP 5353, which
// Bonjour discovery needs) and advice that names them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quobex::diagnostics {

// A firewall's word on a port: its rules let it in, they do not, or they cannot be read.
inline constexpr std::string_view kRuleAllowed = "allowed";
inline constexpr std::string_view kRuleMissing = "missing";
inline constexpr std::string_view kRuleUnknown = "unknown";

struct LinuxNetworkCheck {
  int port = 0;
  bool listening = false;
  std::string listener;  // the listening address, "0.0.0.0:8080"; empty when nothing listens
  std::string firewall;  // "ufw", "firewalld" or "nftables": the active one; empty when none is
  std::string portRule;  // with a firewall: kRuleAllowed, kRuleMissing or kRuleUnknown
  std::string mdnsRule;  // the same for UDP 5353
  std::string command;   // the command that opens the port in that firewall
  std::string advice;    // empty when nothing needs doing
};

constexpr auto jsonFields(std::type_identity<LinuxNetworkCheck>) {
  using json::Emit;
  using json::field;
  using C = LinuxNetworkCheck;
  return std::tuple{
      field("port", &C::port),
      field("listening", &C::listening),
      field("listener", &C::listener, Emit::NotEmpty),
      field("firewall", &C::firewall, Emit::NotEmpty),
      field("portRule", &C::portRule, Emit::NotEmpty),
      field("mdnsRule", &C::mdnsRule, Emit::NotEmpty),
      field("command", &C::command, Emit::NotEmpty),
      field("advice", &C::advice, Emit::NotEmpty),
  };
}

// Runs a program (argv[0] found on the search path) and gives its output, or why it failed.
using ProbeRunner = std::function<Result<std::string>(const Context&, const std::vector<std::string>& argv)>;

// Where the check looks: the file system below `root`, and `run` for systemctl.
struct LinuxProbe {
  std::filesystem::path root = "/";
  ProbeRunner run;
};

// The machine's own: "/" and the process runner with a 5 s limit per command.
LinuxProbe machineProbe();

LinuxNetworkCheck checkLinuxNetwork(const Context& ctx, int port, const LinuxProbe& probe);

}  // namespace quobex::diagnostics
