/*
 * Gives the report route its standing success answer and builds the replies a test can script in
 * its place.
 */
#include "fakes/installation_routes.h"

namespace quobex::testing {

void installInstallationRoutes(ServicesDouble& svc) {
  svc.route("POST", kUpsertPath, [](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
}

Scripted upsertReply(int status, std::string body) {
  Reply r;
  r.status = status;
  // An empty body goes without a content type.
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return Scripted::answer(std::move(r));
}

Scripted upsertHang(std::shared_ptr<Gate> gate) {
  // The usual success answer, held back by the gate.
  Scripted s = upsertReply(200, R"({"ok":true})");
  s.gate = std::move(gate);
  return s;
}

}  // namespace quobex::testing
