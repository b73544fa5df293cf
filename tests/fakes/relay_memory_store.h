// An in-memory secret store for the relay's tests, with a script of failures and an optional hook
// that runs inside Get.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/secret_store.h"

namespace quobex::testing {

class MemorySecretStore : public cloud::SecretStore {
 public:
  MemorySecretStore() = default;
  explicit MemorySecretStore(std::string text) : text_(std::move(text)) {}

  Result<> Delete() override {
    std::lock_guard lock(mu_);
    if (deleteError) return fail(*deleteError);
    text_.clear();
    return {};
  }
  Result<std::string> Get() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++gets_;
      if (getError) return fail(*getError);
      hook = onGet;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    return text_;
  }
  Result<> Save(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (text.empty()) return fail("account token is empty");
    if (saveError) return fail(*saveError);
    text_ = std::string(text);
    ++saves_;
    return {};
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  int gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }

  // Set before use; read under the store's lock.
  std::optional<std::string> getError;
  std::optional<std::string> saveError;
  std::optional<std::string> deleteError;
  std::function<void()> onGet;

 private:
  std::mutex mu_;
  std::string text_;
  int saves_ = 0;
  int gets_ = 0;
};

}  // namespace quobex::testing
