#include "app/page/bridge.h"

#include "base/text.h"

namespace quobex::app {

Result<std::string> Dispatcher::call(std::string_view name, std::string_view argsJSON) const {
  auto it = ops_.find(name);
  // Operations of features not in this build reject plainly; the page tolerates them.
  if (it == ops_.end()) return fail("operation not available: " + std::string(name));
  boost::json::array args;
  if (!text::trimSpace(argsJSON).empty()) {
    auto doc = json::parse(argsJSON);
    if (!doc) return std::unexpected(doc.error());
    if (doc->is_array()) {
      args = doc->get_array();
    } else if (!doc->is_null()) {
      return fail("arguments must be a JSON array");
    }
  }
  return it->second(args);
}

}  // namespace quobex::app
