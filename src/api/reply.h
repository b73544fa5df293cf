// Writing the local API's JSON replies. Record replies come from their field tables; map replies
// are a Map, whose keys come out in ascending byte order while each value keeps its own form (a
// record inside a map reply still lists its fields in declaration order).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/message.h"

namespace quobex::api {

// One value of a map reply, already encoded.
using Raw = json::RawJSON;

template <class T>
Raw jsonOf(const T& v) {
  return Raw{json::encode(v)};
}
inline Raw null() { return Raw{"null"}; }

// std::map orders std::string keys by unsigned byte value.
using Map = std::map<std::string, Raw, std::less<>>;

// The terminal refusal: 426 with the refusal text in "error", "message" and "output".
void writeTerminalRefusal(http::Reply& reply);

// The one writer of JSON replies: "application/json", the status, compact JSON and a line feed.
template <class T>
void writeJSON(http::Reply& reply, int status, const T& value) {
  reply.headers.set("Content-Type", "application/json");
  reply.status = status;
  reply.body = json::encode(value);
  reply.body.push_back('\n');
}

}  // namespace quobex::api
