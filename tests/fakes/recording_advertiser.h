// A stand-in for the DNS-SD advertiser: records every start and shutdown, fails starts on request
// and lets a started advertiser lose its registration, so that application tests never need
// avahi-daemon.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bonjour/advertiser.h"

namespace quobex::testing {

class RecordingAdvertisers {
 public:
  struct StartCall {
    std::string name;
    std::string serviceType;
    std::string domain;
    int port = 0;
  };

  RecordingAdvertisers() : state_(std::make_shared<Shared>()) {}

  // The function to hand to the code under test. Advertisers it returns may outlive this object.
  bonjour::StartFn fn() const {
    return [state = state_](std::string_view name, std::string_view serviceType, std::string_view domain,
                            int port) -> Result<std::unique_ptr<bonjour::Advertiser>> {
      std::lock_guard lock(state->mu);
      state->starts.push_back({std::string(name), std::string(serviceType), std::string(domain), port});
      if (state->failWith) return fail(*state->failWith);
      ++state->running;
      return std::make_unique<Advertiser>(state);
    };
  }

  // Later starts fail with this text (nullopt: they succeed again).
  void failStartsWith(std::optional<std::string> message) {
    std::lock_guard lock(state_->mu);
    state_->failWith = std::move(message);
  }

  // What started advertisers report from now on (registered until this is called).
  void reportState(bonjour::AdvertisementState state) {
    std::lock_guard lock(state_->mu);
    state_->reported = std::move(state);
  }

  std::vector<StartCall> starts() const {
    std::lock_guard lock(state_->mu);
    return state_->starts;
  }
  // Advertisers started and not yet shut down.
  int running() const {
    std::lock_guard lock(state_->mu);
    return state_->running;
  }
  // Advertisers ended, by Shutdown or by being destroyed (repeated calls on one count once).
  int shutdowns() const {
    std::lock_guard lock(state_->mu);
    return state_->shutdowns;
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<StartCall> starts;
    std::optional<std::string> failWith;
    bonjour::AdvertisementState reported{.registered = true, .cause = {}};
    int running = 0;
    int shutdowns = 0;
  };

  class Advertiser final : public bonjour::Advertiser {
   public:
    explicit Advertiser(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
    ~Advertiser() override { Shutdown(); }
    void Shutdown() override {
      std::lock_guard lock(state_->mu);
      if (done_) return;
      done_ = true;
      --state_->running;
      ++state_->shutdowns;
    }
    bonjour::AdvertisementState State() const override {
      std::lock_guard lock(state_->mu);
      if (done_) return {.registered = false, .cause = "the advertisement has ended"};
      return state_->reported;
    }

   private:
    std::shared_ptr<Shared> state_;
    bool done_ = false;
  };

  std::shared_ptr<Shared> state_;
};

}  // namespace quobex::testing
