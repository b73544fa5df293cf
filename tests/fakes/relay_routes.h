// The relay service's half of the services double: a stateful model of hosts, host tokens,
// revocation, device approvals, device keys, snapshots, schedule-run events (deduplicated by ID)
// and a queue of phone requests, routed on the raw request target, and the host event WebSocket.
//
//   auto svc = ServicesDouble::Start();
//   RelayModel relay(*svc);                         // installs the relay routes
//   relay.addUser("access-1", "user-1");            // an access token the relay accepts
//   auto host = relay.addHost("user-1");            // a registered host and its token
//   relay.queueRequest(host.id, R"({"id":"r1",...})");
//
// Bodies are read with Boost.JSON under the exact key names, so a host record that misspells a
// key shows up here. Refusals have the form {"error":"<code>"}. The event stream checks the bearer
// token, the host-ID header and "X-Quobex-Presence-Probe: 1", sends "connected", answers each
// "claim" with the next queued request ("request.claimed") or "request.none", answers pings, and
// records every frame and close code. Declare the model after the double: its destructor ends the
// event connections still open, which a stalled one needs.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/crypto.h"
#include "fakes/services_double.h"

namespace quobex::testing {

// A request as the relay queues it for a host: its ID and type, and the payload the phone sealed.
boost::json::object sealedRequest(const std::string& id, const std::string& type,
                                  const cloud::Envelope& sealed);

class RelayModel {
 public:
  explicit RelayModel(ServicesDouble& svc);
  ~RelayModel();
  RelayModel(const RelayModel&) = delete;
  RelayModel& operator=(const RelayModel&) = delete;

  struct Host {
    std::string id;
    std::string ownerUserId;
    std::string hostToken;
    bool cloudEnabled = true;
    bool revoked = false;
    boost::json::object registration;  // the last registration body
  };

  void addUser(const std::string& accessToken, const std::string& userId);
  // Asked for an access token that addUser did not give: the user ID, or none. Lets the relay
  // accept the sessions of an account model as they come. Called under the model's lock.
  void setUserLookup(std::function<std::optional<std::string>(const std::string& accessToken)> lookup);
  // A host registered directly; its ID is given or made up.
  Host addHost(const std::string& ownerUserId, std::string hostId = {});
  std::optional<Host> findHost(const std::string& hostId) const;
  // The host's token stops being accepted (401 {"error":"invalid_host_token"}).
  void revokeHostToken(const std::string& hostId);
  // ListHosts adds this quota object when set.
  void setQuota(std::optional<boost::json::object> quota);

  // An approval as the relay would hold it; "id" and "hostId" must be set.
  void addApproval(boost::json::object approval);
  std::optional<boost::json::object> Approval(const std::string& approvalId) const;
  // The device-key upload for an approval, as sent.
  std::optional<boost::json::object> deviceKey(const std::string& approvalId) const;
  std::vector<std::string> deletedDevices() const;

  std::optional<boost::json::object> lastSnapshot(const std::string& hostId) const;
  // The distinct schedule-run events of a host, in arrival order.
  std::vector<boost::json::object> scheduleRunEvents(const std::string& hostId) const;

  // A phone request waiting to be claimed (a ClaimedRequest object with "id").
  void queueRequest(const std::string& hostId, boost::json::object request);
  bool markedRunning(const std::string& requestId) const;
  std::optional<boost::json::object> Result(const std::string& requestId) const;

  // ---- The event stream --------------------------------------------------------------------

  // The next handshakes are refused with these replies, in order.
  void refuseNextHandshake(Reply reply);
  // Whether a new connection is greeted with "connected" (on by default).
  void setGreeting(bool send);
  // Claims are held unanswered until answerHeldClaim; a second claim while one is held fails the
  // running test.
  void setHoldClaims(bool hold);
  void answerHeldClaim();

  struct Frame {
    int connection = 0;  // 1 for the first accepted connection
    std::string text;
  };
  struct Closed {
    int connection = 0;
    int code = 0;  // 0: the connection ended without a close frame
    std::string reason;
  };
  // Accepted connections so far, and the handshake headers of each (including refused ones).
  int connections() const;
  std::vector<RecordedRequest> handshakes() const;
  std::vector<Frame> frames() const;
  std::vector<Closed> closes() const;
  int pings() const;
  int claims() const;

  // Until n connections were accepted / n frames received / n closes seen / n pings.
  bool waitConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitFrames(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitCloses(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitPings(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends a text frame (or a binary one) on the newest open connection; false when none is open.
  bool push(const std::string& text);
  // Ends the newest open connection without a close frame.
  void drop();
  // The newest open connection reads no further message once the one being read has arrived, so
  // its peer's writes back up.
  void stall();
  // Bytes waiting unread on the newest open connection: a stalled peer's backed-up writes.
  std::size_t unreadBytes();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quobex::testing
