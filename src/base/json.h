// The one JSON codec. Records declare their fields once, as a field table found by ADL:
//
//   constexpr auto jsonFields(std::type_identity<Command>) {
//     using json::field;
//     return std::tuple{field("id", &Command::id), field("numRuns", &Command::numRuns, Emit::NotEmpty)};
//   }
//
// and both the reader and the writer come from that table.
//
// Reading: keys match fields without regard to case, an exact match winning; unknown keys are
// ignored; a missing key or null leaves the field as it is (null clears an optional or a list); a
// value of the wrong JSON type fails the whole read; integers must be whole and in range; invalid
// UTF-8 in strings becomes U+FFFD.
// Writing: fields in table order; < > & U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029; invalid UTF-8 as \ufffd; object keys of maps in ascending byte order. Indented output uses
// two spaces and no trailing line feed (the data files); compact output is for replies.
//
// Other value types take part by declaring, found by ADL:
//   void jsonWrite(json::Writer&, const T&);
//   Result<> jsonRead(const boost::json::value&, T&, json::ReadContext&);
//   bool jsonIsEmpty(const T&);   // only when the type is used with Emit::NotEmpty
#pragma once

#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quobex::json {

enum class Emit {
  Always,       // always written
  NotEmpty,     // left out when empty ("", 0, false, no value, no elements)
  NullIfEmpty,  // written as null when empty (lists)
  Never,        // read but never written
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Emit emit = Emit::Always;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Emit emit = Emit::Always) {
  return {key, member, emit};
}

template <class T>
concept Record = requires {
  jsonFields(std::type_identity<T>{});
};

// ---- Writing ---------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  void null() { value("null"); }
  void boolean(bool b) { value(b ? "true" : "false"); }
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  void number(double v);
  void string(std::string_view s);
  // An already-encoded JSON value, copied as it is.
  void raw(std::string_view encoded) { value(encoded); }

  void beginObject();
  void key(std::string_view key);
  void endObject();
  void beginArray();
  void endArray();

  std::string take() { return std::move(out_); }

 private:
  void value(std::string_view text);
  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  // One entry per open container: whether anything was written in it yet.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal with the writing rules above.
void appendQuoted(std::string& out, std::string_view s);

// A parsed or built JSON value, with object keys written in ascending byte order.
void writeDynamic(Writer& w, const boost::json::value& v);

template <class T>
void writeValue(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { jsonIsEmpty(v); }) {
    return jsonIsEmpty(v);
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeDynamic(w, v);
  } else if constexpr (requires { jsonWrite(w, v); }) {
    jsonWrite(w, v);
  } else if constexpr (Record<T>) {
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& m = v.*(fd.member);
            switch (fd.emit) {
              case Emit::Never:
                return;
              case Emit::NotEmpty:
                if (isEmpty(m)) return;
                break;
              case Emit::NullIfEmpty:
                if (isEmpty(m)) {
                  w.key(fd.key);
                  w.null();
                  return;
                }
                break;
              case Emit::Always:
                break;
            }
            w.key(fd.key);
            writeValue(w, m);
          };
          (one(f), ...);
        },
        jsonFields(std::type_identity<T>{}));
    w.endObject();
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) {
      writeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    static_assert(std::is_convertible_v<typename T::key_type, std::string_view>);
    w.beginObject();  // std::map iterates in ascending byte order
    for (const auto& [k, val] : v) {
      w.key(k);
      writeValue(w, val);
    }
    w.endObject();
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Compact JSON (no trailing line feed).
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  writeValue(w, v);
  return w.take();
}

// Two-space indented JSON, as the data files are written.
template <class T>
std::string encodeIndent(const T& v) {
  Writer w(true);
  writeValue(w, v);
  return w.take();
}

// An already-encoded JSON value kept as text (written as it is; read back re-encoded).
struct RawJSON {
  std::string text = "null";
};
inline void jsonWrite(Writer& w, const RawJSON& v) { w.raw(v.text); }

// ---- Reading ---------------------------------------------------------------------------------

// Where the reader is, for error texts ("commands.port").
class ReadContext {
 public:
  void push(std::string_view key) { path_.emplace_back(key); }
  void pop() { path_.pop_back(); }
  std::string Path() const;

  // "json: cannot unmarshal string into field "port" of type number"
  Error typeError(const boost::json::value& got, std::string_view want) const;

 private:
  std::vector<std::string> path_;
};

// The name of a value's JSON type as the reader's errors give it: "string", "number", "bool", ...
std::string_view kindName(const boost::json::value& v);
// The string's text with invalid UTF-8 sequences replaced by U+FFFD.
std::string cleanString(std::string_view raw);
// Finds the member for a field key: exact match, else the last key equal without regard to case.
const boost::json::value* findMember(const boost::json::object& obj, std::string_view key);

template <class T>
Result<> readValue(const boost::json::value& j, T& out, ReadContext& ctx);

template <class T>
Result<> readValue(const boost::json::value& j, T& out, ReadContext& ctx) {
  if constexpr (requires { jsonRead(j, out, ctx); }) {
    return jsonRead(j, out, ctx);
  } else if constexpr (requires {
                         out.has_value();
                         out.reset();
                         *out;
                       }) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out.has_value()) inner = *out;
    auto r = readValue(j, inner, ctx);
    if (!r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_bool()) return std::unexpected(ctx.typeError(j, "bool"));
    out = j.get_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (j.is_int64()) {
      int64_t v = j.get_int64();
      if (std::in_range<T>(v)) {
        out = static_cast<T>(v);
        return {};
      }
    } else if (j.is_uint64()) {
      uint64_t v = j.get_uint64();
      if (std::in_range<T>(v)) {
        out = static_cast<T>(v);
        return {};
      }
    }
    return std::unexpected(ctx.typeError(j, std::is_signed_v<T> ? "int" : "uint"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return std::unexpected(ctx.typeError(j, "float"));
    out = static_cast<T>(j.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(ctx.typeError(j, "string"));
    out = cleanString(j.get_string());
    return {};
  } else if constexpr (Record<T>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected(ctx.typeError(j, "object"));
    const auto& obj = j.get_object();
    Result<> status;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!status) return;
            const boost::json::value* m = findMember(obj, fd.key);
            if (!m) return;
            ctx.push(fd.key);
            status = readValue(*m, out.*(fd.member), ctx);
            ctx.pop();
          };
          (one(f), ...);
        },
        jsonFields(std::type_identity<T>{}));
    return status;
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return std::unexpected(ctx.typeError(j, "object"));
    out.clear();
    for (const auto& kv : j.get_object()) {
      typename T::mapped_type val{};
      ctx.push(std::string_view(kv.key()));
      auto r = readValue(kv.value(), val, ctx);
      ctx.pop();
      if (!r) return r;
      out[cleanString(kv.key())] = std::move(val);
    }
    return {};
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return std::unexpected(ctx.typeError(j, "array"));
    const auto& arr = j.get_array();
    T result;
    result.reserve(arr.size());
    for (const auto& e : arr) {
      typename T::value_type item{};
      auto r = readValue(e, item, ctx);
      if (!r) return r;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = j;
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

Result<> jsonRead(const boost::json::value& j, RawJSON& out, ReadContext& ctx);

// Parses text as one JSON document (invalid UTF-8 inside strings allowed, cleaned on reading).
Result<boost::json::value> parse(std::string_view text);

// Reads text into out, which keeps whatever the text does not set.
template <class T>
Result<> decodeInto(std::string_view text, T& out) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  ReadContext ctx;
  return readValue(*doc, out, ctx);
}

template <class T>
Result<T> decode(std::string_view text) {
  T out{};
  if (auto r = decodeInto(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quobex::json
