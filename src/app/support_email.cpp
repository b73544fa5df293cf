// The support mail: a "mailto:" address for the installation's support mailbox, handed to the
// system's URL handler, which starts the user's mail program.
#include "app/app.h"
#include "appinfo/appinfo.h"
#include "http/client.h"

namespace quobex::app {

std::string App::supportEmailURL(std::string_view mailbox, std::string_view body) {
  return "mailto:" + std::string(mailbox) + "?" +
         http::EncodeQuery({{"body", std::string(body)}, {"subject", "Quobex Support"}});
}

Result<> App::OpenSupportEmail(const std::string& body) { return openSupportEmail(body); }

Result<> App::openSupportEmail(std::string_view body) {
  Shell* s = ctx_.load();
  if (!s) return Fail("Quobex is still starting");
  // The shell gives "mailto:" addresses to the system's handler, not to the web view.
  if (auto opened = s->OpenURL(supportEmailURL(appinfo::CurrentInstallation().supportEmail, body)); !opened) {
    return Fail("could not open the default mail application: " + opened.error().message);
  }
  return {};
}

}  // namespace quobex::app
