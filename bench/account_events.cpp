// The account event stream on the services double against a bare Beast WebSocket client reading
// the same frames in the same run: the time from the start of a connection to its "connected"
// event, and the median time per event while 10,000 profile events arrive on one connection
// (written by the double in one piece, so the reader's own cost is what is measured).
// An event is handled once its frame is parsed, so the bare client's figure per event (the
// target's baseline) parses each frame with Boost.JSON and takes its type and version; the bare
// client that only reads the frames is printed too.
//
//   bench_account_events [connections, default 200] [events, default 10000]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/events.h"
#include "fakes/account_event_routes.h"
#include "fakes/services_double.h"

namespace {

using namespace quobex;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double microsOf(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The bare client: connect, upgrade with the same headers, then read frames; onFrame gives
// whether to keep reading.
template <class OnFrame>
void bareClient(uint16_t port, OnFrame onFrame) {
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer tok");
    req.set("X-Quobex-Install-Id", "inst");
  }));
  ws.read_message_max(256 * 1024);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/account/events");
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return;
    const std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (!onFrame(text)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int events = argc > 2 ? std::atoi(argv[2]) : 10000;
  auto svc = testing::ServicesDouble::Start();
  testing::AccountEventRoutes routes(*svc);
  routes.checkBearer(false);
  account::EventClient client({.baseURL = svc->baseURL()});

  // Handshake to "connected", interleaved so that load drift weighs on both alike.
  std::vector<std::string> texts;
  std::vector<double> ours, bare;
  for (int i = 0; i < connections; ++i) {
    auto ctx = Context::withCancel(Context::background());
    auto start = Clock::now();
    client.Connect(ctx, "tok", "inst", [&](const account::AccountEvent& e) {
      if (e.Type == "connected") {
        ours.push_back(microsOf(Clock::now() - start));
        ctx.cancel();
      }
    });
    start = Clock::now();
    bareClient(svc->port(), [&](const std::string& text) {
      if (text.find("connected") != std::string::npos) bare.push_back(microsOf(Clock::now() - start));
      return false;
    });
  }
  const double hsOurs = median(ours), hsBare = median(bare);
  std::printf(
      "handshake to \"connected\" (median of %d): event client %.1f us, bare Beast %.1f us, ratio %.2f\n",
      connections, hsOurs, hsBare, hsOurs / hsBare);

  // Profile events pushed on one connection; the time between successive events.
  for (int i = 0; i < events; ++i) {
    texts.push_back(
        testing::EventFrame::profileChanged("2030-01-01T00:00:" + std::to_string(10 + i % 50) + "Z").data);
  }
  const std::vector<testing::EventFrame> script{
      testing::EventFrame::connected(), testing::EventFrame::burst(texts), testing::EventFrame::drop()};
  constexpr int kRounds = 9;
  std::vector<double> perOurs, perBare, perRead;
  // The bare client's handling of one frame: parsed, its type and version taken.
  auto bareHandle = [](const std::string& text) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    const boost::json::object* o = ec ? nullptr : v.if_object();
    const boost::json::value* type = o ? o->if_contains("type") : nullptr;
    const boost::json::value* version = o ? o->if_contains("profileUpdatedAt") : nullptr;
    return type && type->is_string() && type->get_string() == "account.profile_changed" && version &&
           version->is_string() && !version->get_string().empty();
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> gaps;
    gaps.reserve(events);
    int seen = 0;
    Clock::time_point last;
    routes.scriptConnection(script);
    client.Connect(Context::background(), "tok", "inst", [&](const account::AccountEvent& e) {
      const auto now = Clock::now();
      if (e.Type == "account.profile_changed") {
        if (seen++ > 0) gaps.push_back(microsOf(now - last));
      }
      last = now;
    });
    if (seen != events) std::printf("event client saw %d of %d events\n", seen, events);
    perOurs.push_back(median(gaps));

    gaps.clear();
    seen = 0;
    routes.scriptConnection(script);
    bareClient(svc->port(), [&](const std::string& text) {
      const bool profile = bareHandle(text);
      const auto now = Clock::now();
      if (profile) {
        if (seen++ > 0) gaps.push_back(microsOf(now - last));
      }
      last = now;
      return true;
    });
    if (seen != events) std::printf("bare client saw %d of %d events\n", seen, events);
    perBare.push_back(median(gaps));

    gaps.clear();
    seen = 0;
    routes.scriptConnection(script);
    bareClient(svc->port(), [&](const std::string& text) {
      const auto now = Clock::now();
      if (text.find("account.profile_changed") != std::string::npos) {
        if (seen++ > 0) gaps.push_back(microsOf(now - last));
      }
      last = now;
      return true;
    });
    perRead.push_back(median(gaps));
  }
  const double evOurs = median(perOurs);
  const double evBare = median(perBare);
  const double evRead = median(perRead);
  std::printf(
      "%d profile events, median per event (median of %d rounds): event client %.3f us, bare Beast with "
      "Boost.JSON %.3f us, ratio %.2f (target <= 1.5): %s; bare Beast reading only %.3f us (ratio %.2f)\n",
      events, kRounds, evOurs, evBare, evOurs / evBare, evOurs / evBare <= 1.5 ? "met" : "NOT met", evRead,
      evOurs / evRead);
  // Where the time goes: the decoder alone over the same frames.
  auto start = Clock::now();
  int decoded = 0;
  for (const auto& t : texts) decoded += account::DecodeAccountEvent(t).has_value();
  std::printf("DecodeAccountEvent alone: %.3f us per frame (%d decoded)\n",
              microsOf(Clock::now() - start) / events, decoded);
  return 0;
}
