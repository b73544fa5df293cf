// The advertiser against a real avahi-daemon. The daemon only ever runs inside private network,
// mount and PID namespaces (netns_avahi.sh), so no multicast leaves the machine: the outer test
// sets them up and re-runs this binary inside them for the disabled inner test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fakes/descriptors.h"
#include "fakes/test_support.h"
#include "platform/linux/advertiser.h"

namespace quobex::platform {
namespace {

constexpr const char* kInnerTest = "BonjourNamespace.DISABLED_InsideNamespace";

struct ShellRun {
  int status = -1;  // exit status, or -1 when the command did not exit normally
  std::string output;
};

ShellRun runShell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  return run;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// One resolved service as `avahi-browse -p` prints it ("=;iface;proto;name;type;domain;host;
// address;port;txt"), with the instance name unescaped.
struct Resolved {
  std::string interface, protocol, name, type, domain, port, txt;
};

// avahi escapes instance-name bytes as "\DDD" (decimal) or "\c".
std::string unescapeLabel(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<Resolved> browse() {
  const ShellRun run = runShell("avahi-browse -rtp _quobex._tcp 2>&1");
  std::vector<Resolved> found;
  for (std::string_view line : text::split(run.output, '\n')) {
    if (!line.starts_with("=;")) continue;
    const auto f = text::split(line, ';');
    if (f.size() < 10) continue;
    found.push_back({std::string(f[1]), std::string(f[2]), unescapeLabel(f[3]), std::string(f[4]),
                     std::string(f[5]), std::string(f[8]), std::string(f[9])});
  }
  return found;
}

// The TXT strings of "<instance>.<type>.local" exactly as the responder sends them, asked by a
// unicast DNS query to 127.0.0.1:5353 (avahi-browse shows them in reverse order).
std::optional<std::vector<std::string>> queryTxt(const std::string& fqdn) {
  std::string query = {'\x51', '\x0b', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : text::split(fqdn, '|')) {
    query.push_back(static_cast<char>(label.size()));
    query.append(label);
  }
  for (char c : {0, 0, 16, 0, 1}) query.push_back(c);  // end of name, type TXT, class IN

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<unsigned char, 9000> buf{};
  ssize_t n = -1;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(query.size())) {
    n = ::recv(fd, buf.data(), buf.size(), 0);
  }
  ::close(fd);
  if (n < 12 || buf[0] != 0x51 || buf[1] != 0x0b || (buf[6] << 8 | buf[7]) == 0) return std::nullopt;

  auto skipName = [&](std::size_t at) -> std::size_t {
    while (at < static_cast<std::size_t>(n)) {
      if ((buf[at] & 0xC0) == 0xC0) return at + 2;
      if (buf[at] == 0) return at + 1;
      at += 1 + buf[at];
    }
    return static_cast<std::size_t>(n);
  };
  std::size_t at = skipName(12) + 4;  // the question
  at = skipName(at);                  // the first answer's name
  if (at + 10 > static_cast<std::size_t>(n) || (buf[at] << 8 | buf[at + 1]) != 16) return std::nullopt;
  const std::size_t end = at + 10 + (buf[at + 8] << 8 | buf[at + 9]);
  if (end > static_cast<std::size_t>(n)) return std::nullopt;
  std::vector<std::string> strings;
  for (at += 10; at < end; at += 1 + buf[at]) {
    strings.emplace_back(reinterpret_cast<const char*>(&buf[at + 1]), buf[at]);
  }
  return strings;
}

std::optional<Resolved> findIPv4(const std::vector<Resolved>& all, const std::string& name) {
  for (const auto& r : all) {
    if (r.name == name && r.protocol == "IPv4") return r;
  }
  return std::nullopt;
}

// Runs only inside the namespaces; AdvertisesOnPrivateNetwork starts it there.
TEST(BonjourNamespace, DISABLED_InsideNamespace) {
  if (std::getenv("QUOBEX_BONJOUR_NETNS") == nullptr) {
    GTEST_SKIP() << "runs only inside the namespaces that AdvertisesOnPrivateNetwork sets up";
  }
  const AvahiOptions opts{.wait = std::chrono::seconds(5)};

  Result<std::unique_ptr<bonjour::Advertiser>> advertiser = fail("not started");
  std::string out;
  std::map<int, std::string> opened;
  {
    testing::CapturedOutput captured(1);
    const auto before = testing::openDescriptors();
    advertiser = startAvahiAdvertiser("Kitchen .PC", "_quobex._tcp", "local.", 4567, opts);
    opened = testing::openedSince(before);
    out = captured.text();
  }
  ASSERT_TRUE(advertiser.has_value()) << advertiser.error().message;
  // Its event loop's pipe and its connection to the daemon: no child may inherit them.
  EXPECT_FALSE(opened.empty());
  for (const auto& [fd, target] : opened) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  EXPECT_EQ(out,
            "Bonjour advertising ENABLED: name=\"Kitchen .PC\" advertisedName=\"Kitchen PC\" "
            "type=\"_quobex._tcp\" domain=\"local.\" port=4567\n");
  EXPECT_TRUE((*advertiser)->State().registered);
  EXPECT_EQ((*advertiser)->State().cause, "");

  // A second host cleaning to the same instance name collides; a malformed type is refused.
  // Neither prints anything nor disturbs the first registration.
  struct Bad {
    const char* name;
    const char* type;
    const char* cause;  // the error's text, as the Diagnostics tab shows it
  };
  for (const Bad& bad : {Bad{"Kitchen .PC ", "_quobex._tcp", R"(the name "Kitchen PC" is already taken on the network)"},
                         Bad{"Den", "quobex", "Avahi: Invalid service type"}}) {
    Result<std::unique_ptr<bonjour::Advertiser>> failed = fail("not started");
    std::string failedOut;
    {
      testing::CapturedOutput captured(1);
      failed = startAvahiAdvertiser(bad.name, bad.type, "local.", 4568, opts);
      failedOut = captured.text();
    }
    EXPECT_FALSE(failed.has_value()) << bad.name << " " << bad.type;
    if (!failed.has_value()) {
      EXPECT_EQ(failed.error().message, bad.cause);
    }
    EXPECT_EQ(failedOut, "") << bad.name << " " << bad.type;
  }

  const auto seen = findIPv4(browse(), "Kitchen PC");
  ASSERT_TRUE(seen.has_value()) << "service not found by avahi-browse";
  EXPECT_EQ(seen->type, "_quobex._tcp");
  EXPECT_EQ(seen->domain, "local");
  EXPECT_EQ(seen->port, "4567");
  for (const char* txt : {"\"app=Quobex\"", "\"version=0.1.0\"", "\"displayName=Kitchen .PC\""}) {
    EXPECT_NE(seen->txt.find(txt), std::string::npos) << seen->txt;
  }
  const auto wire = queryTxt("Kitchen PC|_quobex|_tcp|local");
  ASSERT_TRUE(wire.has_value()) << "no TXT answer from the responder";
  EXPECT_EQ(*wire, (std::vector<std::string>{"app=Quobex", "version=0.1.0", "displayName=Kitchen .PC"}));

  (*advertiser)->Shutdown();
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) {
    gone = !findIPv4(browse(), "Kitchen PC").has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "service still listed after Shutdown";
  (*advertiser)->Shutdown();  // a second call is harmless

  // The name is free again once the first registration has ended (else this would collide).
  auto again = startAvahiAdvertiser("Kitchen .PC", "_quobex._tcp", "local.", 4569, opts);
  ASSERT_TRUE(again.has_value()) << again.error().message;

  // The daemon goes: the registration it held is reported lost, and a new start names the cause.
  EXPECT_EQ(runShell("avahi-daemon -k 2>&1").status, 0);
  EXPECT_TRUE(testing::waitUntil([&] { return !(*again)->State().registered; }, std::chrono::seconds(20)))
      << "still registered after the daemon stopped";
  EXPECT_EQ((*again)->State().cause, "the Avahi daemon stopped");
  ASSERT_TRUE(testing::waitUntil([] { return runShell("avahi-daemon --check").status != 0; },
                                 std::chrono::seconds(20)));
  auto without = startAvahiAdvertiser("Kitchen .PC", "_quobex._tcp", "local.", 4570, opts);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message, "the Avahi daemon is not running");
  (*again)->Shutdown();
}

bool onPath(const char* tool) {
  return runShell(std::string("command -v ") + tool + " >/dev/null 2>&1").status == 0;
}

TEST(BonjourNamespace, AdvertisesOnPrivateNetwork) {
  for (const char* tool :
       {"unshare", "timeout", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "bash"}) {
    if (!onPath(tool)) QUOBEX_SKIP_MISSING(tool << " is not installed");
  }
  const ShellRun probe = runShell("unshare -n -m -p -f --mount-proc true 2>&1");
  if (probe.status != 0) {
    QUOBEX_SKIP_MISSING("private namespaces are not permitted here: " << probe.output);
  }

  std::error_code ec;
  const auto outerNs = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto script = std::filesystem::path(__FILE__).parent_path() / "netns_avahi.sh";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  const std::string command = "timeout -k 5 60 unshare -n -m -p -f --mount-proc bash " +
                              shellQuote(script.string()) + " " + shellQuote(outerNs.string()) + " " +
                              shellQuote(self.string()) +
                              " --gtest_also_run_disabled_tests --gtest_filter=" + kInnerTest + " 2>&1";
  const ShellRun run = runShell(command);
  if (run.status == 77) QUOBEX_SKIP_MISSING(run.output);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("[       OK ] ") + kInnerTest), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quobex::platform
