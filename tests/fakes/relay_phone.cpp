/*
 * Runs a Node script once per operation, passing the operation's name and a JSON argument, and
 * turns the JSON object it prints into C++ values. The key pair made by create stays in the
 * object, and unwrap sends the private half back to the script. A failed run comes back as an
 * error, not as an empty result.
 */
#include "fakes/relay_phone.h"

#include <boost/json.hpp>

#include "base/process.h"
#include "cloud/base64.h"
#include "fakes/test_support.h"

namespace quobex::testing {

namespace {

namespace bj = boost::json;

// Three things count as failure: the process did not start, it exited with a nonzero code, or its
// output is not a JSON object. The run gets 30 seconds.
Result<bj::object> runPhone(const std::string& operation, const bj::object& argument) {
  process::Invocation inv;
  inv.program = "node";
  inv.args = {std::string(QUOBEX_SOURCE_DIR) + "/tests/phone/phone.js", operation, bj::serialize(argument)};
  auto out = process::run(Context::withTimeout(Context::background(), std::chrono::seconds(30)), inv);
  if (!out.started) return fail("phone: " + out.startError);
  if (out.exitCode != 0) return fail("phone " + operation + ": " + out.output);
  boost::system::error_code ec;
  bj::value v = bj::parse(out.output, ec);
  if (ec || !v.is_object()) return fail("phone " + operation + " printed " + out.output);
  return v.get_object();
}

}  // namespace

Result<SimulatedPhone> SimulatedPhone::create() {
  auto r = runPhone("keygen", {});
  if (!r) return std::unexpected(r.error());
  SimulatedPhone p;
  p.deviceId_ = stringField(*r, "deviceId");
  p.publicKey_ = stringField(*r, "publicKey");
  p.privateKey_ = stringField(*r, "privateKey");
  return p;
}

Result<std::string> SimulatedPhone::unwrap(const cloud::WrappedDataKey& w) const {
  bj::object wrapped{
      {"wrappedCloudDataKey", w.wrappedCloudDataKey}, {"wrappingNonce", w.wrappingNonce},
      {"wrappingAuthTag", w.wrappingAuthTag},         {"ephemeralPublicKey", w.ephemeralPublicKey},
      {"wrappingAlgorithm", w.wrappingAlgorithm},     {"hostKeyVersion", w.hostKeyVersion}};
  auto r = runPhone("unwrap", {{"privateKey", privateKey_}, {"wrapped", wrapped}});
  if (!r) return std::unexpected(r.error());
  // The key crosses the process boundary as Base64, since raw bytes need not be valid JSON text;
  // callers get the decoded bytes.
  auto key = cloud::base64Decode(stringField(*r, "dataKey"));
  if (!key) return fail("phone unwrap: key is not Base64");
  return *key;
}

Result<cloud::Envelope> SimulatedPhone::seal(const std::string& dataKey, const std::string& plaintext) const {
  auto r = runPhone("seal", {{"dataKey", cloud::base64Encode(dataKey)}, {"plaintext", plaintext}});
  if (!r) return std::unexpected(r.error());
  cloud::Envelope e;
  e.blob = stringField(*r, "blob");
  e.nonce = stringField(*r, "nonce");
  e.authTag = stringField(*r, "authTag");
  e.algorithm = stringField(*r, "algorithm");
  // Without an integer version in the answer, the envelope keeps its default one.
  if (const bj::value* v = r->if_contains("encryptionVersion"); v && v->is_int64())
    e.encryptionVersion = v->get_int64();
  return e;
}

Result<std::string> SimulatedPhone::open(const std::string& dataKey, const cloud::Envelope& e) const {
  // An absent nonce or tag is sent as an empty string, so the script still finds the field.
  bj::object envelope{{"blob", e.blob},
                      {"nonce", e.nonce.value_or("")},
                      {"authTag", e.authTag.value_or("")},
                      {"algorithm", e.algorithm},
                      {"encryptionVersion", e.encryptionVersion}};
  auto r = runPhone("open", {{"dataKey", cloud::base64Encode(dataKey)}, {"envelope", envelope}});
  if (!r) return std::unexpected(r.error());
  return stringField(*r, "plaintext");
}

}  // namespace quobex::testing
