// What the groups of page operations share: the dashboard they answer with, and binding their
// operations under the page's names while something keeps them alive.
#pragma once

#include <functional>
#include <memory>

#include "app/page/bridge.h"
#include "app/page/dashboard.h"
#include "base/error.h"

namespace quobex::app {

// GetDashboard of the App: the page's model after a change.
using DashboardFn = std::function<Result<DashboardData>()>;

// Binds one operation of an ops object; keepAlive (the App, or nothing in a test that outlives its
// calls) stays alive as long as the binding.
template <class Ops, class R, class... Args>
void bindOp(Dispatcher& d, std::string name, Ops* ops, const std::shared_ptr<void>& keepAlive,
            Result<R> (Ops::*op)(Args...)) {
  d.bind(std::move(name), std::function<Result<R>(Args...)>([ops, keepAlive, op](Args... args) {
           return (ops->*op)(std::forward<Args>(args)...);
         }));
}

}  // namespace quobex::app
