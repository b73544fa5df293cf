/*
 * Works out whether a phone can reach the host's TCP port on Linux, and which command would let it
 * in. checkLinuxNetwork first looks for a listening socket, then settles on one active firewall,
 * asks it about the TCP port and about UDP 5353, and last turns those answers into commands and
 * advice. All file reads go through readBelow and all processes through probe.run, so a caller can
 * point the check at another directory tree and runner. Nothing is kept between calls, and an
 * unreadable source becomes "unknown", a default or a skipped step, not an error.
 */
#include "diagnostics/linux_network.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace quobex::diagnostics {

namespace {

constexpr int kMdnsPort = 5353;
constexpr std::size_t kFileLimit = 1 << 20;
// The socket tables of a busy machine are larger.
constexpr std::size_t kSocketTableLimit = 64 << 20;
constexpr auto kCommandLimit = std::chrono::seconds(5);

// Any read failure, including a missing file or a refused permission, comes back as nullopt, so
// callers cannot tell these apart. relative_path() drops the leading slash because joining an
// absolute path would discard probe.root: with root "/tmp/r", "/etc/ufw/ufw.conf" becomes
// "/tmp/r/etc/ufw/ufw.conf".
std::optional<std::string> readBelow(const LinuxProbe& probe, std::string_view path,
                                     std::size_t limit = kFileLimit) {
  Result<std::string> text = files::readFile(probe.root / std::filesystem::path(path).relative_path(), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The pieces are views into the line, so the text behind it must outlive them. Runs of spaces
// yield empty pieces, which are dropped; trimming also takes the tab off an indented first word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::string_view w : text::split(line, ' ')) {
    w = text::trimSpace(w);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::optional<unsigned long> number(std::string_view s, int base = 10) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits of the base: "80x", an empty text and a value too large for
  // unsigned long all give nullopt instead of a partial number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of NAME=value in a shell-style settings file, quotes taken off.
std::string setting(std::string_view file, std::string_view name) {
  for (std::string_view line : text::split(file, '\n')) {
    line = text::trimSpace(line);
    // The '=' must follow the name directly, so a longer name that merely begins the same way does
    // not match. The size test comes before the index, which would otherwise run past the end.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') continue;
    std::string_view value = text::trimSpace(line.substr(name.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  // An absent setting and one set to nothing look the same to callers.
  return {};
}

// ---- the listener -----------------------------------------------------------------------------

// A local address of /proc/net/tcp or tcp6 as text: the kernel prints each 32-bit word of the
// address as it lies in memory.
std::string addressText(std::string_view hex) {
  std::array<unsigned char, 16> bytes{};
  const std::size_t words32 = hex.size() / 8;
  // One word is IPv4 and four are IPv6; an empty result makes listeners drop the entry.
  if (words32 != 1 && words32 != 4) return {};
  for (std::size_t i = 0; i < words32; ++i) {
    auto word = number(hex.substr(i * 8, 8), 16);
    if (!word) return {};
    const auto v = static_cast<uint32_t>(*word);
    // Copying the number back in the machine's own byte order restores the network order that
    // inet_ntop expects. On a little-endian machine "0100007F" is stored as 7F 00 00 01 and prints
    // as 127.0.0.1.
    std::memcpy(bytes.data() + i * 4, &v, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  const int family = words32 == 1 ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes.data(), out, sizeof out) == nullptr) return {};
  // The brackets keep the colons of an IPv6 address apart from the ":port" that listeners appends.
  return family == AF_INET ? out : "[" + std::string(out) + "]";
}

// Every listening socket on the port, as "address:port".
std::vector<std::string> listeners(const LinuxProbe& probe, int port) {
  std::vector<std::string> found;
  for (std::string_view table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<std::string> text = readBelow(probe, table, kSocketTableLimit);
    // A table that cannot be read is skipped, so the other one can still supply a listener.
    if (!text) continue;
    for (std::string_view line : text::split(*text, '\n')) {
      const auto w = words(line);
      // The heading line falls out here too, since its fourth word is not a state code.
      if (w.size() < 4 || w[3] != "0A") continue;  // 0A: listening
      const std::size_t colon = w[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      // Unlike the address, the port is printed as an ordinary hexadecimal number, so no byte swap
      // is needed: "0100007F:1F90" is port 8080.
      auto p = number(w[1].substr(colon + 1), 16);
      if (!p || static_cast<int>(*p) != port) continue;
      const std::string address = addressText(w[1].substr(0, colon));
      if (!address.empty()) found.push_back(address + ":" + std::to_string(port));
    }
  }
  return found;
}

// ---- ufw ----------------------------------------------------------------------------------------

// A port list of a ufw rule ("8080", "8000:8100", "80,443", "any") holds the port.
bool portListHolds(std::string_view list, int port) {
  if (list == "any") return true;
  for (std::string_view item : text::split(list, ',')) {
    const std::size_t colon = item.find(':');
    auto low = number(item.substr(0, colon));
    // A single port is treated as a range of one. "8000:8100" gives low 8000 and high 8100 and so
    // holds 8080; an item that does not parse matches nothing.
    auto high = colon == std::string_view::npos ? low : number(item.substr(colon + 1));
    if (low && high && static_cast<unsigned long>(port) >= *low && static_cast<unsigned long>(port) <= *high)
      return true;
  }
  return false;
}

// ufw keeps each rule as "### tuple ### ACTION PROTO DPORT DST SPORT SRC [APPS] DIRECTION".
bool ufwRulesAllow(std::string_view rules, std::string_view proto, int port) {
  for (std::string_view line : text::split(rules, '\n')) {
    const auto w = words(line);
    if (w.size() < 10 || w[0] != "###" || w[1] != "tuple" || w[2] != "###") continue;
    // A limit rule admits connections up to a rate, so it counts as letting the port in.
    const bool allows = w[3].starts_with("allow") || w[3].starts_with("limit");
    // The direction is read from the end because the optional APPS words shift its index. It may
    // carry an interface, as in "in_eth0".
    const bool inbound = w.back() == "in" || w.back().starts_with("in_");
    if (allows && inbound && (w[4] == proto || w[4] == "any") && portListHolds(w[5], port)) return true;
  }
  return false;
}

// The incoming policy is tried first: ACCEPT settles the answer without the rule files, which an
// ordinary user often cannot read. After that one readable rule file is enough for an answer, and
// a match in either the IPv4 or the IPv6 rules gives "allowed".
std::string ufwRule(const LinuxProbe& probe, std::string_view proto, int port) {
  if (std::optional<std::string> defaults = readBelow(probe, "/etc/default/ufw")) {
    if (text::equalFoldASCII(setting(*defaults, "DEFAULT_INPUT_POLICY"), "ACCEPT"))
      return std::string(kRuleAllowed);
  }
  std::optional<std::string> v4 = readBelow(probe, "/etc/ufw/user.rules");
  std::optional<std::string> v6 = readBelow(probe, "/etc/ufw/user6.rules");
  if (!v4 && !v6) return std::string(kRuleUnknown);  // root's to read
  const bool allowed = (v4 && ufwRulesAllow(*v4, proto, port)) || (v6 && ufwRulesAllow(*v6, proto, port));
  return std::string(allowed ? kRuleAllowed : kRuleMissing);
}

// Reads the saved switch because asking ufw for its status needs root. Without the file ufw counts
// as inactive and the check moves on to the next firewall.
bool ufwActive(const LinuxProbe& probe) {
  std::optional<std::string> conf = readBelow(probe, "/etc/ufw/ufw.conf");
  return conf && text::equalFoldASCII(setting(*conf, "ENABLED"), "yes");
}

// ---- firewalld ------------------------------------------------------------------------------------

bool serviceActive(const Context& ctx, const LinuxProbe& probe, const std::string& unit) {
  if (!probe.run) return false;
  Result<std::string> state = probe.run(ctx, {"systemctl", "is-active", unit});
  // The comparison is for the whole trimmed word, since "inactive" contains "active" as well. A
  // runner that fails counts as not active.
  return state && text::trimSpace(*state) == "active";
}

// The value of an attribute in one XML tag ("<port port="8080" protocol="tcp"/>").
std::string attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps the element's own name and longer attribute names from matching: in
  // <port port="8080"/> the key " port=" is found after the element name, and looking for "port"
  // skips "to-port=".
  const std::string key = " " + std::string(name) + "=";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos || at + key.size() >= tag.size()) return {};
  const char quote = tag[at + key.size()];
  // The closing quote must be the same character as the opening one, so single and double quotes
  // both work.
  const std::size_t start = at + key.size() + 1, end = tag.find(quote, start);
  return end == std::string_view::npos ? std::string() : std::string(tag.substr(start, end - start));
}

// Each tag of the element `name`, from "<name" to its ">".
std::vector<std::string_view> tags(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(name);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) break;
    // The view stops before the '>', which attribute does not need.
    out.push_back(xml.substr(at, end - at));
  }
  return out;
}

// Any one of three things lets the traffic in: a zone target of ACCEPT, a port entry with the same
// protocol, or the named service. An empty service name turns the last test off.
bool zoneAllows(std::string_view zone, std::string_view proto, int port, std::string_view service) {
  for (std::string_view z : tags(zone, "zone")) {
    if (attribute(z, "target") == "ACCEPT") return true;
  }
  for (std::string_view p : tags(zone, "port")) {
    std::string range = attribute(p, "port");
    // firewalld writes ranges as "8000-8100"; portListHolds expects "8000:8100".
    for (char& c : range) c = c == '-' ? ':' : c;
    if (attribute(p, "protocol") == proto && portListHolds(range, port)) return true;
  }
  for (std::string_view s : tags(zone, "service")) {
    if (!service.empty() && attribute(s, "name") == service) return true;
  }
  return false;
}

// What the saved default zone says; the running one may differ until a reload.
std::string firewalldRule(const LinuxProbe& probe, std::string_view proto, int port,
                          std::string_view service) {
  std::string zone = "public";
  if (std::optional<std::string> conf = readBelow(probe, "/etc/firewalld/firewalld.conf")) {
    if (std::string named = setting(*conf, "DefaultZone"); !named.empty()) zone = named;
  }
  // The name becomes part of a file path, and a slash would lead out of the zones directories.
  if (zone.find('/') != std::string::npos) return std::string(kRuleUnknown);
  // The order matters: a zone file under /etc overrides the packaged one of the same name, so the
  // first readable file gives the final answer.
  for (std::string_view dir : {"/etc/firewalld/zones/", "/usr/lib/firewalld/zones/"}) {
    if (std::optional<std::string> xml = readBelow(probe, std::string(dir) + zone + ".xml")) {
      return std::string(zoneAllows(*xml, proto, port, service) ? kRuleAllowed : kRuleMissing);
    }
  }
  return std::string(kRuleUnknown);
}

// ---- nftables -------------------------------------------------------------------------------------

// "FAMILY TABLE CHAIN" of the chain hooked to input in /etc/nftables.conf; Debian's own otherwise.
std::string nftInputChain(const LinuxProbe& probe) {
  std::string family = "inet", table = "filter", chain = "input";
  std::optional<std::string> conf = readBelow(probe, "/etc/nftables.conf");
  if (!conf) return family + " " + table + " " + chain;
  // These follow the table and chain headings as they are read, apart from the defaults, so a file
  // with no input hook still yields "inet filter input" and not the last chain seen.
  std::string lastFamily = family, lastTable = table, lastChain = chain;
  for (std::string_view line : text::split(*conf, '\n')) {
    const auto w = words(line);
    if (w.size() >= 3 && w[0] == "table") {
      // "table NAME {" is of the ip family.
      lastFamily = std::string(w[2] == "{" ? "ip" : w[1]);
      lastTable = std::string(w[2] == "{" ? w[1] : w[2]);
    } else if (w.size() >= 2 && w[0] == "chain") {
      lastChain = std::string(w[1]);
    } else if (line.find("hook input") != std::string_view::npos) {
      // The hook line sits inside its chain, so the latest headings name the right one: "table
      // inet filter {", "chain input {", then "type filter hook input priority 0;" gives "inet
      // filter input".
      return lastFamily + " " + lastTable + " " + lastChain;
    }
  }
  return family + " " + table + " " + chain;
}

// ---- the commands and the advice -----------------------------------------------------------------

struct Commands {
  // One command for the checked TCP port and one for UDP 5353; both stay empty when no firewall is
  // active.
  std::string port, mdns;
};

// A name other than "ufw" and "firewalld" is taken as nftables, so call this only with an active
// firewall.
Commands commandsFor(const LinuxProbe& probe, std::string_view firewall, int port) {
  const std::string p = std::to_string(port);
  if (firewall == "ufw") return {"sudo ufw allow " + p + "/tcp", "sudo ufw allow 5353/udp"};
  if (firewall == "firewalld") {
    // --permanent changes just the saved configuration; the reload brings it into the running one.
    return {"sudo firewall-cmd --add-port=" + p + "/tcp --permanent && sudo firewall-cmd --reload",
            "sudo firewall-cmd --add-service=mdns --permanent && sudo firewall-cmd --reload"};
  }
  const std::string chain = nftInputChain(probe);
  return {"sudo nft add rule " + chain + " tcp dport " + p + " accept",
          "sudo nft add rule " + chain + " udp dport 5353 accept"};
}

// Builds independent sentences joined by spaces. Without a firewall both rules are empty, so
// neither port sentence applies and the commands are not used.
std::string adviceFor(const LinuxNetworkCheck& c, const Commands& commands) {
  const std::string p = std::to_string(c.port);
  std::vector<std::string> parts;
  if (!c.listening) {
    parts.push_back("Nothing listens on TCP port " + p +
                    ": restart the Quobex server (Settings, Restart Quobex Server) or choose a free port.");
  }
  if (c.portRule == kRuleMissing) {
    parts.push_back(c.firewall + " is active and does not let TCP port " + p + " in. Run: " + commands.port);
  } else if (c.portRule == kRuleUnknown) {
    parts.push_back(c.firewall + " is active; whether it lets TCP port " + p +
                    " in can be read only as root. If phones cannot connect, run: " + commands.port);
  }
  // "missing" and "unknown" share one sentence here, while the port rule words them differently.
  if (!c.firewall.empty() && c.mdnsRule != kRuleAllowed) {
    parts.push_back("For Bonjour discovery, also let UDP port 5353 in: " + commands.mdns);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

}  // namespace

LinuxProbe machineProbe() {
  LinuxProbe probe;
  probe.run = [](const Context& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
    // Must come first, because the arguments below start at begin() + 1.
    if (argv.empty()) return fail("no program");
    process::Invocation invocation{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
    process::Outcome o = process::run(Context::withTimeout(ctx, kCommandLimit), invocation);
    if (!o.started) return fail(o.startError);
    // systemctl is-active says "inactive" with a non-zero status: the text is the answer.
    return std::move(o.output);
  };
  return probe;
}

LinuxNetworkCheck checkLinuxNetwork(const Context& ctx, int port, const LinuxProbe& probe) {
  LinuxNetworkCheck c;
  c.port = port;
  const std::vector<std::string> found = listeners(probe, port);
  c.listening = !found.empty();
  for (const std::string& l : found) c.listener += (c.listener.empty() ? "" : ", ") + l;

  // The first active firewall wins. ufw is asked first as it needs only a file, and firewalld
  // comes before nftables because it can use nftables underneath.
  if (ufwActive(probe)) {
    c.firewall = "ufw";
    c.portRule = ufwRule(probe, "tcp", port);
    c.mdnsRule = ufwRule(probe, "udp", kMdnsPort);
  } else if (serviceActive(ctx, probe, "firewalld")) {
    c.firewall = "firewalld";
    // No service name is passed, so only the zone target or a port entry can open the port; the
    // mDNS call below also accepts the "mdns" service.
    c.portRule = firewalldRule(probe, "tcp", port, "");
    c.mdnsRule = firewalldRule(probe, "udp", kMdnsPort, "mdns");
  } else if (serviceActive(ctx, probe, "nftables")) {
    c.firewall = "nftables";
    c.portRule = std::string(kRuleUnknown);  // listing the rule set needs root
    c.mdnsRule = std::string(kRuleUnknown);
  }
  if (!c.firewall.empty()) {
    const Commands commands = commandsFor(probe, c.firewall, port);
    c.command = commands.port;
    c.advice = adviceFor(c, commands);
  } else {
    c.advice = adviceFor(c, {});
  }
  return c;
}

}  // namespace quobex::diagnostics
