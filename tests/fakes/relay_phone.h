// The simulated phone (tests/phone/phone.js, Node's own crypto) driven from C++ tests: one Node run
// per operation, so every check of the host's encryption goes through a second implementation.
#pragma once

#include <string>

#include "base/error.h"
#include "cloud/crypto.h"

namespace quobex::testing {

class SimulatedPhone {
 public:
  // Makes the phone's device ID and P-256 key pair.
  static Result<SimulatedPhone> create();

  const std::string& deviceId() const { return deviceId_; }
  // Base64 of the 65-byte uncompressed point, as an approval carries it.
  const std::string& publicKey() const { return publicKey_; }

  // The data key the host wrapped for this phone (raw bytes).
  Result<std::string> unwrap(const cloud::WrappedDataKey& wrapped) const;
  Result<cloud::Envelope> seal(const std::string& dataKey, const std::string& plaintext) const;
  Result<std::string> open(const std::string& dataKey, const cloud::Envelope& envelope) const;

 private:
  std::string deviceId_;
  std::string publicKey_;
  std::string privateKey_;
};

}  // namespace quobex::testing
