// The page's side of the application, without any transport: operations bound by name, each
// taking its JSON arguments in order (decoded by the JSON reading rules) and giving a JSON result
// or an error whose text rejects the page's call. The shell runs every call on a thread of its
// own, so calls overlap and every operation must be safe under that.
#pragma once

#include <boost/json/array.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quobex::app {

class Dispatcher {
 public:
  // fn takes the operation's arguments by value or const reference and gives Result<T> or
  // Result<> (an operation without a result).
  template <class R, class... Args>
  void bind(std::string name, std::function<Result<R>(Args...)> fn) {
    ops_[std::move(name)] = [fn = std::move(fn)](const boost::json::array& args) -> Result<std::string> {
      if (args.size() != sizeof...(Args)) {
        return fail("expects " + std::to_string(sizeof...(Args)) + " argument(s), got " +
                    std::to_string(args.size()));
      }
      return Invoke<R>(fn, args, std::index_sequence_for<Args...>{});
    };
  }

  // Operation name and the JSON array of its arguments ("" or "null" for none).
  Result<std::string> call(std::string_view name, std::string_view argsJSON) const;
  // The bound names, in ascending order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : ops_) out.push_back(name);
    return out;
  }

 private:
  template <class R, class F, std::size_t... I>
  static Result<std::string> Invoke(const F& fn, const boost::json::array& args, std::index_sequence<I...>) {
    using ArgTuple = typename FnArgs<F>::type;
    ArgTuple decoded{};
    Result<> status;
    [[maybe_unused]] auto decodeOne = [&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      if (!status) return;
      json::ReadContext ctx;
      status = json::readValue(args[i], std::get<i>(decoded), ctx);
      if (!status) status = std::unexpected(status.error().wrap("argument " + std::to_string(i + 1)));
    };
    (decodeOne(std::integral_constant<std::size_t, I>{}), ...);
    if (!status) return std::unexpected(status.error());
    auto result = fn(std::get<I>(decoded)...);
    if (!result) return std::unexpected(result.error());
    if constexpr (std::is_void_v<R>) {
      return std::string();
    } else {
      return json::encode(*result);
    }
  }

  template <class F>
  struct FnArgs;
  template <class R, class... A>
  struct FnArgs<std::function<Result<R>(A...)>> {
    using type = std::tuple<std::remove_cvref_t<A>...>;
  };

  std::map<std::string, std::function<Result<std::string>(const boost::json::array&)>, std::less<>> ops_;
};

}  // namespace quobex::app
