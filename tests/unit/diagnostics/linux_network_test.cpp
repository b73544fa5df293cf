/*
 * Runs checkLinuxNetwork and the platform collections against a temporary folder that plays the
 * machine's root and a runner that answers systemctl queries from a list. A test writes files and
 * names active units on a LinuxProbeFixture, whose probe() hands both to the code under test. The
 * table then compares the firewall found, the state of the port and mDNS rules, the suggested
 * command and the advice. The last test follows the same result into the firewall status that
 * Windows and Linux answers share.
 */
#include "diagnostics/linux_network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/windows_diagnostics.h"
#include "fakes/test_support.h"

namespace quobex::diagnostics {
namespace {

// The socket tables as the kernel writes them on this (little-endian) machine: 0.0.0.0:8080 and
// 127.0.0.1:9090 listening, a connection on 8080; [::]:8080 listening.
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242\n"
    "   1: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4243\n"
    "   2: 0100007F:1F90 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        0 4244\n";
// A port follows the colon in hexadecimal: 1F90 is 4096 + 3840 + 144 = 8080, and 2382 is 9090.
// State 0A marks a listening socket, 01 an established connection. This row stops early, so the
// reader has to manage with the columns up to the state.
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000\n";

// A folder standing for the machine's root, and systemctl's answers.
class LinuxProbeFixture {
 public:
  // relative_path() drops the leading slash. Without it, joining an absolute path would discard
  // the temporary folder and the write would aim at the machine's real /proc or /etc.
  void file(const std::string& path, const std::string& text) {
    const std::filesystem::path p = dir_.path() / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(p.parent_path());
    testing::writeAll(p, text);
  }
  // The runner looks only for the unit's presence in the map, not for the stored value.
  void activeUnit(const std::string& unit) { active_[unit] = true; }

  // The probe's runner keeps a pointer to this fixture, so the fixture must outlive the probe and
  // whatever collection is built from it.
  LinuxProbe probe() {
    LinuxProbe p;
    p.root = dir_.path();
    p.run = [this](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
      // Recorded before the command is judged, so ran() also shows commands that were refused.
      ran_.push_back(argv);
      // Units that were not named answer "inactive". A command other than this three-word query
      // gets an error, so an unexpected one shows up as a failure instead of running on the
      // machine.
      if (argv.size() == 3 && argv[0] == "systemctl" && argv[1] == "is-active")
        return std::string(active_.contains(argv[2]) ? "active\n" : "inactive\n");
      return fail("unexpected command");
    };
    return p;
  }
  LinuxNetworkCheck check(int port = 8080) { return checkLinuxNetwork(Context::background(), port, probe()); }
  const std::vector<std::vector<std::string>>& ran() const { return ran_; }

 private:
  testing::TempDir dir_;
  std::map<std::string, bool> active_;
  std::vector<std::vector<std::string>> ran_;
};

// Starts with a space because it is appended to the sentence about the TCP port.
const std::string kUfwAdviceTail =
    " For Bonjour discovery, also let UDP port 5353 in: sudo ufw allow 5353/udp";

// The 8080 answer joins both tables, IPv4 first. The third row of kTcp also has local port 8080
// but is in state 01, so it must not be listed.
TEST(LinuxNetwork, TheListenerFromTheSocketTables) {
  LinuxProbeFixture m;
  m.file("/proc/net/tcp", kTcp);
  m.file("/proc/net/tcp6", kTcp6);
  LinuxNetworkCheck c = m.check(8080);
  EXPECT_TRUE(c.listening);
  EXPECT_EQ(c.listener, "0.0.0.0:8080, [::]:8080");  // not the connection on 8080
  // The address is stored with its bytes reversed: 0100007F reads back as 7F 00 00 01, which is
  // 127.0.0.1. A loopback listener still counts as a listener.
  EXPECT_EQ(m.check(9090).listener, "127.0.0.1:9090");
  LinuxNetworkCheck none = m.check(8181);
  EXPECT_FALSE(none.listening);
  EXPECT_EQ(none.listener, "");
  // Without a firewall the listener is all the advice is about.
  EXPECT_EQ(none.firewall, "");
  EXPECT_EQ(none.command, "");
  EXPECT_EQ(
      none.advice,
      "Nothing listens on TCP port 8181: restart the Quobex server (Settings, Restart Quobex Server) or "
      "choose a free port.");
  EXPECT_EQ(c.advice, "");
}

// One machine and the answer expected for it. The two rule fields take "allowed", "missing" or
// "unknown"; an empty advice means the loop does not compare it.
struct FirewallCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::vector<std::string> activeUnits;
  std::string firewall, portRule, mdnsRule, command, advice;
};

// A rule is "unknown" when no rule file can be read and "missing" when one was read but nothing in
// it matches. The command is filled in even where the port is already allowed.
TEST(LinuxNetwork, TheActiveFirewallItsRulesAndTheCommand) {
  const std::string ufwOn = "# ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
  // ufw saves a rule's fields on such a comment line: action, protocol, port, addresses,
  // direction. In the third case the UDP rule and the outgoing rule leave TCP 8080 "missing",
  // while "any 5000:5400" covers UDP 5353, so mDNS is "allowed".
  const std::string tuple = "### tuple ### ";
  // --permanent changes the saved configuration only, so the reload is needed to put the rule into
  // force.
  const std::string firewallCmd =
      "sudo firewall-cmd --add-port=8080/tcp --permanent && sudo firewall-cmd --reload";
  // With DefaultZone=home the range 8000-8090 contains 8080, and the accepting public zone must be
  // ignored, or mDNS would come out "allowed" too. That case also has nftables active, yet
  // firewalld is reported. For nftables the command names the table and chain that hook input,
  // here "ip edge inbound", and falls back to "inet filter input" without a configuration file.
  const std::vector<FirewallCase> cases = {
      {"ufw whose rules only root can read",
       {{"/etc/ufw/ufw.conf", ufwOn}, {"/etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n"}},
       {},
       "ufw",
       "unknown",
       "unknown",
       "sudo ufw allow 8080/tcp",
       "ufw is active; whether it lets TCP port 8080 in can be read only as root. If phones cannot connect, "
       "run: sudo ufw allow 8080/tcp" +
           kUfwAdviceTail},
      {"ufw allowing both",
       {{"/etc/ufw/ufw.conf", ufwOn},
        {"/etc/ufw/user.rules", tuple + "allow tcp 8080 0.0.0.0/0 any 0.0.0.0/0 in\n-A ufw-user-input -p tcp "
                                        "--dport 8080 -j ACCEPT\n"},
        {"/etc/ufw/user6.rules", tuple + "allow udp 5353 ::/0 any ::/0 in\n"}},
       {},
       "ufw",
       "allowed",
       "allowed",
       "sudo ufw allow 8080/tcp",
       ""},
      {"ufw with a range, a rule for UDP only and one going out",
       {{"/etc/ufw/ufw.conf", ufwOn},
        {"/etc/ufw/user.rules", tuple + "allow udp 8080 0.0.0.0/0 any 0.0.0.0/0 in\n" + tuple +
                                    "allow tcp 8080 0.0.0.0/0 any 0.0.0.0/0 out\n" + tuple +
                                    "allow any 5000:5400 0.0.0.0/0 any 0.0.0.0/0 in_eth0\n"}},
       {},
       "ufw",
       "missing",
       "allowed",
       "sudo ufw allow 8080/tcp",
       "ufw is active and does not let TCP port 8080 in. Run: sudo ufw allow 8080/tcp"},
      {"ufw that accepts everything coming in",
       {{"/etc/ufw/ufw.conf", ufwOn}, {"/etc/default/ufw", "DEFAULT_INPUT_POLICY='ACCEPT'\n"}},
       {},
       "ufw",
       "allowed",
       "allowed",
       "sudo ufw allow 8080/tcp",
       ""},
      {"ufw switched off, firewalld running with the stock zone",
       {{"/etc/ufw/ufw.conf", "ENABLED=no\n"},
        {"/usr/lib/firewalld/zones/public.xml",
         "<zone>\n  <short>Public</short>\n  <service name=\"ssh\"/>\n  <service "
         "name=\"mdns\"/>\n</zone>\n"}},
       {"firewalld"},
       "firewalld",
       "missing",
       "allowed",
       firewallCmd,
       "firewalld is active and does not let TCP port 8080 in. Run: " + firewallCmd},
      {"firewalld with a saved default zone that opens a range",
       {{"/etc/firewalld/firewalld.conf", "DefaultZone=home\n"},
        {"/etc/firewalld/zones/home.xml", "<zone>\n  <port protocol=\"tcp\" port=\"8000-8090\"/>\n</zone>\n"},
        {"/usr/lib/firewalld/zones/public.xml", "<zone target=\"ACCEPT\"/>\n"}},
       {"firewalld", "nftables"},
       "firewalld",
       "allowed",
       "missing",
       firewallCmd,
       "For Bonjour discovery, also let UDP port 5353 in: sudo firewall-cmd --add-service=mdns --permanent "
       "&& "
       "sudo firewall-cmd --reload"},
      {"firewalld without readable zones",
       {},
       {"firewalld"},
       "firewalld",
       "unknown",
       "unknown",
       firewallCmd,
       "firewalld is active; whether it lets TCP port 8080 in can be read only as root. If phones cannot "
       "connect, run: " +
           firewallCmd +
           " For Bonjour discovery, also let UDP port 5353 in: sudo firewall-cmd --add-service=mdns "
           "--permanent && sudo firewall-cmd --reload"},
      {"nftables with its own input chain",
       {{"/etc/nftables.conf",
         "#!/usr/sbin/nft -f\nflush ruleset\ntable ip edge {\n  chain inbound {\n    "
         "type filter hook input priority 0; policy drop;\n  }\n}\n"}},
       {"nftables"},
       "nftables",
       "unknown",
       "unknown",
       "sudo nft add rule ip edge inbound tcp dport 8080 accept",
       "nftables is active; whether it lets TCP port 8080 in can be read only as root. If phones cannot "
       "connect, run: sudo nft add rule ip edge inbound tcp dport 8080 accept For Bonjour discovery, also "
       "let "
       "UDP port 5353 in: sudo nft add rule ip edge inbound udp dport 5353 accept"},
      {"nftables without a configuration file",
       {},
       {"nftables"},
       "nftables",
       "unknown",
       "unknown",
       "sudo nft add rule inet filter input tcp dport 8080 accept",
       ""},
  };
  for (const FirewallCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxProbeFixture m;
    // 8080 listens in each case, so the advice speaks of the firewall and not of a server that is
    // down.
    m.file("/proc/net/tcp", kTcp);
    for (const auto& [path, text] : c.files) m.file(path, text);
    for (const std::string& unit : c.activeUnits) m.activeUnit(unit);
    LinuxNetworkCheck got = m.check(8080);
    EXPECT_TRUE(got.listening);
    EXPECT_EQ(got.firewall, c.firewall);
    EXPECT_EQ(got.portRule, c.portRule);
    EXPECT_EQ(got.mdnsRule, c.mdnsRule);
    EXPECT_EQ(got.command, c.command);
    if (!c.advice.empty()) {
      EXPECT_EQ(got.advice, c.advice);
    }
    // The firewall status is shared with Windows, whose default advice names PowerShell commands;
    // none of that may leak into a Linux answer.
    EXPECT_EQ(got.advice.find("PowerShell"), std::string::npos);
  }
}

// firewalld is marked active as well, so the result shows that ufw's own file is consulted first
// and settles the matter before a command is run.
TEST(LinuxNetwork, AnActiveUfwIsFoundWithoutAskingSystemctl) {
  LinuxProbeFixture m;
  m.file("/etc/ufw/ufw.conf", "ENABLED=yes\n");
  m.activeUnit("firewalld");
  EXPECT_EQ(m.check().firewall, "ufw");
  EXPECT_TRUE(m.ran().empty());
}

TEST(LinuxNetwork, TheCollectionFollowsThePlatform) {
  // Windows collects with PowerShell: its placeholder is the default firewall status.
  const WindowsDiagnostics windows = collectionFor("windows").placeholder(8080);
  // Whether linuxNetwork is set tells the two platforms' answers apart.
  EXPECT_FALSE(windows.linuxNetwork.has_value());
  EXPECT_EQ(windows.firewall.advice, defaultWindowsFirewallStatus(8080).advice);
  const WindowsDiagnostics elsewhere = collectionFor("linux").placeholder(8080);
  // Stops the test here if empty, since the next line dereferences it.
  ASSERT_TRUE(elsewhere.linuxNetwork.has_value());
  EXPECT_EQ(elsewhere.linuxNetwork->port, 8080);
  EXPECT_EQ(elsewhere.firewall.advice, "");

  // The Linux answer's firewall status says what the firewall lets in.
  LinuxProbeFixture open;
  open.file("/proc/net/tcp", kTcp);
  // No firewall file and no active unit exist here, so nothing blocks the ports and both flags are
  // true.
  WindowsDiagnostics d = linuxCollection(open.probe()).collect(Context::background(), 8080);
  EXPECT_TRUE(d.profiles.empty());
  EXPECT_TRUE(d.firewall.tcp8080Present && d.firewall.udp5353Present);
  EXPECT_EQ(d.firewall.advice, "");
  LinuxProbeFixture guarded;
  guarded.file("/etc/ufw/ufw.conf", "ENABLED=yes\n");
  d = linuxCollection(guarded.probe()).collect(Context::background(), 8080);
  // ufw.conf alone shows that ufw is on but confirms neither rule, so both flags stay false and
  // the advice carries the command.
  EXPECT_FALSE(d.firewall.tcp8080Present || d.firewall.udp5353Present);
  ASSERT_TRUE(d.linuxNetwork.has_value());
  EXPECT_EQ(d.firewall.advice, d.linuxNetwork->advice);
  EXPECT_NE(d.firewall.advice.find("sudo ufw allow 8080/tcp"), std::string::npos);
  // The first 33 characters reach just into the next key: 13 for the port, 18 for "listening" and
  // 2 more. The value is false because this fixture has no socket tables.
  EXPECT_EQ(json::encode(*d.linuxNetwork).substr(0, 33), R"({"port":8080,"listening":false,"f)");
}

}  // namespace
}  // namespace quobex::diagnostics
