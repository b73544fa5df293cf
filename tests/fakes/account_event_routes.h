// The account event stream on the services double: "/account/events" upgrades to a
// WebSocket for a bearer of a live session of the account model that names an installation ID,
// and answers 401 {"error":"access_token_invalid"} or 400 {"error":"install_id_required"}
// otherwise. Tests queue refusals and per-connection frame scripts, push frames on demand, close
// or drop the connection, and read back the pings, close codes and handshake times seen.
//
// Each connection runs on an io_context of its own on the double's serving thread; pushes from
// the test are posted to it. In TLS mode a connection only plays its script and then reads until
// the client closes: it never counts as open, and frames cannot be pushed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/services_double.h"

namespace quobex::testing {

struct EventFrame {
  enum class Kind { Text, binary, Close, Drop, Raw };
  Kind kind = Kind::Text;
  std::string data;
  uint16_t code = 1000;

  static EventFrame text(std::string s) { return {Kind::Text, std::move(s)}; }
  static EventFrame binary(std::string s) { return {Kind::binary, std::move(s)}; }
  static EventFrame close(uint16_t code) { return {Kind::Close, {}, code}; }
  static EventFrame drop() { return {Kind::Drop}; }
  // Many text frames written to the socket in one piece, so that a reader finds them waiting.
  static EventFrame burst(const std::vector<std::string>& texts);
  // {"type":"connected"} with or without "profileUpdatedAt".
  static EventFrame connected(std::optional<std::string> version = std::nullopt);
  static EventFrame profileChanged(std::string version);
};

class AccountEventRoutes {
 public:
  explicit AccountEventRoutes(ServicesDouble& svc);
  // Ends every open connection.
  ~AccountEventRoutes();
  AccountEventRoutes(const AccountEventRoutes&) = delete;
  AccountEventRoutes& operator=(const AccountEventRoutes&) = delete;

  // The next handshake is answered with this reply instead of an upgrade.
  void refuse(Reply reply);
  // The next accepted connection sends these frames right away (default: one connected()).
  void scriptConnection(std::vector<EventFrame> frames);
  // Checks of the bearer against the account model; off, any non-empty bearer is accepted.
  void checkBearer(bool on);

  // Sends to the newest open connection; false when none is open.
  bool send(EventFrame frame);

  int handshakes() const;  // upgrade requests seen, refused ones included
  int accepted() const;
  int open() const;
  int pings() const;
  std::vector<int> closeCodes() const;  // the codes of close frames received from the client
  std::vector<std::chrono::steady_clock::time_point> handshakeTimes() const;
  std::vector<RecordedRequest> handshakeRequests() const;

  bool waitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitOpen(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitHandshakes(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitPings(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitCloseCodes(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quobex::testing
