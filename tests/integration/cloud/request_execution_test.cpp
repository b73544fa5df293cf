// Relayed requests end to end on the double: the Node phone seals, the host claims on its event
// connection, marks running, opens, hands the payload to the handler, seals and uploads; the
// phone opens the result from what the relay holds.
#include <gtest/gtest.h>

#include <latch>

#include "cloud/request_nonces.h"
#include "fakes/relay_rig.h"

namespace quobex::cloud {
namespace {

using namespace std::chrono_literals;
using rig::FunctionHandler;
using rig::Rig;
namespace bj = boost::json;

// The output text comes back to the phone as stdout, and the 3 ms as a durationMs of 3, so the
// tests can tell that both pass through the sealed result.
HandledResult echo(const Context&, const ClaimedRequest& r, const RequestPayload& p) {
  return SuccessResult("ran " + p.commandId, 3ms, r);
}

TEST(RelayedRequest, RunsOnceAndTheResultOpensOnThePhone) {
  FunctionHandler handler(echo);
  Rig rig(handler);
  rig.queue("req-1", "run_command", R"({"commandId":"echo","parameters":"a b","capabilities":["x"]})");
  rig.Start();
  ASSERT_TRUE(rig.completed.waitFor(1));

  EXPECT_TRUE(rig.relay->markedRunning("req-1"));
  auto running = rig.calls("/cloud/requests/req-1/running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].header("X-Quobex-Cloud-Host-Id"), "h1");
  {
    // The handler records its payloads on another thread, so they are read under its mutex.
    std::lock_guard lock(handler.mu);
    ASSERT_EQ(handler.payloads.size(), 1u);
    EXPECT_EQ(handler.payloads[0].commandId, "echo");
    EXPECT_EQ(handler.payloads[0].parameters, "a b");
    EXPECT_EQ(handler.payloads[0].capabilities, std::vector<std::string>{"x"});
  }
  // The record is what the relay can read in the clear; the result is what the phone gets by
  // opening the sealed blob. Both carry success, and the two must agree.
  const bj::object record = *rig.relay->Result("req-1");
  const bj::object result = rig.openResult("req-1");
  EXPECT_EQ(record.at("success"), result.at("success"));
  EXPECT_TRUE(record.at("errorCode").is_null());
  EXPECT_EQ(result.at("stdout"), "ran echo");
  EXPECT_EQ(result.at("exitCode"), 0);
  EXPECT_EQ(result.at("requestType"), "run_command");
  EXPECT_EQ(result.at("durationMs"), 3);
  // After the request ends the host asks for the next one.
  ASSERT_TRUE(rig.ended.waitFor(1));
  // The first claim took req-1, so a count of two shows that the host asked again. It is polled
  // because that claim is sent some time after the request ends.
  EXPECT_TRUE(testing::waitUntil([&] { return rig.relay->claims() >= 2; }));
  EXPECT_EQ(rig.manager->Snapshot().lastRequestId, "req-1");
}

TEST(RelayedRequest, TamperedEnvelopesAreAnsweredWithADecryptionFailure) {
  struct Case {
    std::string name;
    std::function<void(bj::object&)> mangle;
  };
  // Each case spoils one part of an otherwise valid envelope, so a failure points at the check for
  // that part.
  const std::vector<Case> cases = {
      {"bit flip",
       [](bj::object& o) {
         std::string blob = base64Decode(std::string(o["encryptedPayloadBlob"].as_string())).value();
         // Flips the lowest bit of the first ciphertext byte. The length and the base64 stay
         // valid, so it is the GCM authentication that has to reject it.
         blob[0] ^= 1;
         o["encryptedPayloadBlob"] = base64Encode(blob);
       }},
      {"lower-case algorithm", [](bj::object& o) { o["payloadAlgorithm"] = "aes-256-gcm"; }},
      {"version 2", [](bj::object& o) { o["payloadEncryptionVersion"] = 2; }},
      {"missing tag", [](bj::object& o) { o.erase("payloadAuthTag"); }},
      {"16-byte nonce", [](bj::object& o) { o["payloadNonce"] = base64Encode(std::string(16, 'n')); }},
  };
  FunctionHandler handler(echo);
  Rig rig(handler);
  // The case's index goes into its request ID, which lets the loop below match each stored answer
  // to its case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rig.queue("bad-" + std::to_string(i), "run_command", R"({"commandId":"echo"})", cases[i].mangle);
  }
  rig.Start();
  ASSERT_TRUE(rig.ended.waitFor(static_cast<int>(cases.size())));
  EXPECT_EQ(handler.calls.count(), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "bad-" + std::to_string(i);
    SCOPED_TRACE(cases[i].name);
    auto record = rig.relay->Result(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("success"), false);
    EXPECT_EQ(record->at("errorCode"), "payload_decryption_failed");
    // The refusal is itself sealed with the data key, so the phone can open it although the host
    // could not open the request.
    const bj::object result = rig.openResult(id);
    EXPECT_EQ(result.at("message"), "Cloud request payload could not be decrypted.");
    // Nothing ran, so the two fields are left out rather than sent as 0, which would look like a
    // command that succeeded at once.
    EXPECT_FALSE(result.contains("exitCode"));
    EXPECT_FALSE(result.contains("durationMs"));
  }
}

TEST(RelayedRequest, AReplayAfterCompletionSendsTheIdenticalBodyWithoutASecondRun) {
  FunctionHandler handler(echo);
  Rig rig(handler);
  rig.queue("req-1", "run_command", R"({"commandId":"echo"})");
  rig.Start();
  ASSERT_TRUE(rig.completed.waitFor(1));
  // The first run must have ended before the same ID is queued again; while it is still active a
  // second claim is refused instead of replayed.
  ASSERT_TRUE(rig.ended.waitFor(1));
  rig.queue("req-1", "run_command", R"({"commandId":"echo"})");
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.ended.waitFor(2));
  auto uploads = rig.calls("/cloud/requests/req-1/result");
  ASSERT_EQ(uploads.size(), 2u);
  // Equal bodies mean the stored sealed result was sent again. Sealing the same text anew would
  // take another nonce and give a different body.
  EXPECT_EQ(uploads[0].body, uploads[1].body);
  EXPECT_EQ(handler.calls.count(), 1);
  EXPECT_EQ(rig.calls("/cloud/requests/req-1/running").size(), 1u);
}

TEST(RelayedRequest, ADuplicateClaimWhileRunningIsRefused) {
  // The latch keeps the first run inside the handler until the host has claimed the second copy,
  // so the two are certain to overlap.
  std::latch release(1);
  FunctionHandler handler([&](const Context& ctx, const ClaimedRequest& r, const RequestPayload& p) {
    release.wait();
    return echo(ctx, r, p);
  });
  Rig rig(handler);
  rig.queue("req-1", "run_command", R"({"commandId":"echo"})");
  rig.queue("req-1", "run_command", R"({"commandId":"echo"})");
  rig.Start();
  ASSERT_TRUE(handler.calls.waitFor(1));
  // The host is busy with the first copy; this event makes it claim the second one.
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.claimed.waitFor(2));
  // Released after both claims have been seen. The counts below then show that the duplicate led
  // to no second run, running mark or result.
  release.count_down();
  ASSERT_TRUE(rig.completed.waitFor(1));
  ASSERT_TRUE(rig.ended.waitFor(1));
  EXPECT_EQ(handler.calls.count(), 1);
  EXPECT_EQ(rig.calls("/cloud/requests/req-1/result").size(), 1u);
  EXPECT_EQ(rig.calls("/cloud/requests/req-1/running").size(), 1u);
}

TEST(RelayedRequest, UploadRetriesTransientRefusalsWithTheirDelaysAndNotA404) {
  FunctionHandler handler(echo);
  Rig rig(handler);
  // Two 503 answers are queued for req-1, so its third attempt is the first to reach the relay
  // model. The 404 for req-2 belongs to another path and stays unused until that request runs.
  rig.svc->script("POST", "/cloud/requests/req-1/result",
                  testing::Scripted::json(503, R"({"error":"busy"})"));
  rig.svc->script("POST", "/cloud/requests/req-1/result",
                  testing::Scripted::json(503, R"({"error":"busy"})"));
  rig.svc->script("POST", "/cloud/requests/req-2/result",
                  testing::Scripted::json(404, R"({"error":"gone"})"));
  rig.queue("req-1", "run_command", R"({"commandId":"echo"})");
  rig.Start();
  ASSERT_TRUE(rig.completed.waitFor(1));
  EXPECT_EQ(rig.calls("/cloud/requests/req-1/result").size(), 3u);
  EXPECT_TRUE(rig.relay->Result("req-1"));
  // One wait before each repeat: 500 ms after the first 503 and 2000 ms after the second.
  EXPECT_EQ(rig.recordedWaits(), (std::vector<std::chrono::milliseconds>{500ms, 2000ms}));

  ASSERT_TRUE(rig.ended.waitFor(1));
  rig.queue("req-2", "run_command", R"({"commandId":"echo"})");
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.ended.waitFor(2));
  EXPECT_EQ(rig.calls("/cloud/requests/req-2/result").size(), 1u);
  // Still the two waits from req-1: the 404 was taken as final, with one attempt and no delay.
  EXPECT_EQ(rig.recordedWaits().size(), 2u);
  EXPECT_EQ(rig.manager->Snapshot().status, "Error");
}

TEST(RelayedRequest, CancelledWhileRunningUploadsNothingUnlessATerminalWasLaunched) {
  // The handler returns a result even after cancellation, so whether anything is uploaded is up to
  // the host. An execution state of "launched" makes the difference, since a terminal that has
  // opened stays open.
  FunctionHandler handler([&](const Context& ctx, const ClaimedRequest& r, const RequestPayload& p) {
    ctx.wait();  // as a background command ends when its request is cancelled
    HandledResult h = echo(ctx, r, p);
    if (p.commandId == "terminal") {
      h.result.executionState = "launched";
      h.result.output = "opened";
    }
    return h;
  });
  Rig rig(handler);
  rig.queue("bg", "run_command", R"({"commandId":"sleep"})");
  rig.Start();
  ASSERT_TRUE(handler.calls.waitFor(1));
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.cancelled","requestId":"bg"})"));
  ASSERT_TRUE(rig.ended.waitFor(1));
  // Checked after the request has ended, when an upload would already be in the double's journal.
  EXPECT_TRUE(rig.calls("/cloud/requests/bg/result").empty());

  rig.queue("term", "run_command", R"({"commandId":"terminal"})");
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  // The handler's count runs across both requests: the background one made it 1 and the terminal
  // makes it 2.
  ASSERT_TRUE(handler.calls.waitFor(2));
  // The spaces around the ID are deliberate: the cancellation must still find "term", or the
  // handler would go on waiting.
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.cancelled","requestId":" term "})"));
  ASSERT_TRUE(rig.completed.waitFor(1));
  EXPECT_EQ(rig.openResult("term").at("executionState"), "launched");
}

TEST(RelayedRequest, ATerminalRefusalSendsItsTrimmedOutputAsTheCode) {
  FunctionHandler handler([](const Context&, const ClaimedRequest& r, const RequestPayload&) {
    return FailureResult("terminal_client_update_required", "Update.", "  Update the app.  ", 0ns, r);
  });
  Rig rig(handler);
  rig.queue("req-1", "run_command", R"({"commandId":"t"})");
  rig.Start();
  ASSERT_TRUE(rig.completed.waitFor(1));
  // The two codes differ on purpose: the relay's clear record carries the trimmed output, while
  // the sealed result keeps the handler's own code.
  EXPECT_EQ(rig.relay->Result("req-1")->at("errorCode"), "Update the app.");
  EXPECT_EQ(rig.openResult("req-1").at("errorCode"), "terminal_client_update_required");
}

// The relay hands one sealed request over again under other request IDs: the first runs, every
// other is answered as a refused replay and never reaches the handler.
TEST(RelayedRequest, OneSealedRequestUnderAnotherIdIsRefusedAsAReplay) {
  FunctionHandler handler(echo);
  Rig rig(handler);
  // Sealed once and queued under three IDs, so the nonce, blob and tag are the same each time. A
  // check by request ID alone would let all three run.
  auto sealed = rig.phone->seal(rig.dataKey, R"({"commandId":"echo","parameters":"x"})");
  ASSERT_TRUE(sealed) << sealed.error().message;
  for (const char* id : {"req-1", "req-2", "req-3"})
    rig.relay->queueRequest(rig.host.id, testing::sealedRequest(id, "run_command", *sealed));
  rig.Start();
  ASSERT_TRUE(rig.ended.waitFor(3));
  EXPECT_EQ(handler.calls.count(), 1);
  EXPECT_EQ(rig.openResult("req-1").at("stdout"), "ran echo");
  for (const char* id : {"req-2", "req-3"}) {
    SCOPED_TRACE(id);
    auto record = rig.relay->Result(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("success"), false);
    EXPECT_EQ(record->at("errorCode"), "request_replayed");
    const bj::object result = rig.openResult(id);
    EXPECT_EQ(result.at("errorCode"), "request_replayed");
    EXPECT_EQ(result.at("message"), "Cloud request was refused: this sealed request was already received once.");
  }

  // The host's own sealed answer (it names the command) handed back as a request is refused too.
  const bj::object answer = *rig.relay->Result("req-1");
  // Rebuilds a request envelope from the result fields of the first answer. It was sealed with the
  // same data key, so decryption alone would not turn it away; the expected code is a replay, not
  // a decryption failure.
  Envelope e;
  e.blob = testing::stringField(answer, "encryptedResultBlob");
  e.nonce = testing::stringField(answer, "resultNonce");
  e.authTag = testing::stringField(answer, "resultAuthTag");
  e.algorithm = testing::stringField(answer, "resultAlgorithm");
  e.encryptionVersion = answer.at("resultEncryptionVersion").as_int64();
  rig.relay->queueRequest(rig.host.id, testing::sealedRequest("req-4", "run_command", e));
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.ended.waitFor(4));
  EXPECT_EQ(handler.calls.count(), 1);
  EXPECT_EQ(rig.relay->Result("req-4")->at("errorCode"), "request_replayed");
}

// The seen nonces outlive the store that saved them, and the oldest go first past the bound.
TEST(SeenRequestNonces, KeptInTheirFileAcrossRestartsAndBounded) {
  testing::TempDir dir;
  const auto file = dir.path() / "nonces.json";
  // Whether the nonce was new; a failed save fails the test.
  auto fresh = [](SeenRequestNonces& seen, const char* nonce) {
    auto r = seen.recordIfNew(nonce);
    EXPECT_TRUE(r) << nonce << ": " << r.error().message;
    // A failed save counts as not new, so the caller's own expectation fails too instead of
    // reading an error as a value.
    return r.value_or(false);
  };
  {
    // With a bound of 3, recording a, b, c and d leaves b, c and d. The block ends this store's
    // life before the next one loads the same file.
    SeenRequestNonces seen(file, 3);
    for (const char* n : {"a", "b", "c", "d"}) EXPECT_TRUE(fresh(seen, n)) << n;
    EXPECT_FALSE(fresh(seen, "d"));
    EXPECT_EQ(seen.size(), 3u);
  }
  SeenRequestNonces again(file, 3);
  // A nonce recorded by the first store is refused by the second, so it must have come from the
  // file.
  EXPECT_FALSE(fresh(again, "c"));
  EXPECT_TRUE(fresh(again, "a"));  // pushed out by "d"
  EXPECT_FALSE(fresh(again, "a"));

  // A file that cannot be read refuses every record and is left as it is.
  testing::writeAll(file, "not json");
  SeenRequestNonces damaged(file, 3);
  EXPECT_TRUE(damaged.loadError());
  // Refusing is the strict choice: accepting a nonce without knowing the earlier ones could let a
  // replay run.
  EXPECT_FALSE(damaged.recordIfNew("z"));
  EXPECT_EQ(testing::readAll(file), "not json");
}

TEST(RelayedRequest, The129thResultPushesTheOldestOutOfTheReplayCache) {
  FunctionHandler handler(echo);
  Rig rig(handler);
  // Sealed in process: 129 Node runs would only measure Node's start-up.
  const Crypto crypto = *Crypto::fromKey(rig.dataKey);
  // Each call encrypts anew and gets its own nonce. A repeated ID therefore tests the cache of
  // results by request ID, not the refusal of a repeated envelope.
  auto queue = [&](const std::string& id) {
    const Envelope e = *crypto.Encrypt(R"({"commandId":"echo"})");
    rig.relay->queueRequest(rig.host.id, testing::sealedRequest(id, "run_command", e));
  };
  for (int i = 0; i < 129; ++i) queue("r" + std::to_string(i));
  rig.Start();
  ASSERT_TRUE(rig.completed.waitFor(129, 60s));
  ASSERT_TRUE(rig.ended.waitFor(129));
  // The 129 results are one more than the cache holds, so r0 has been pushed out and r1 is now the
  // oldest.
  EXPECT_EQ(rig.execution->cachedResults(), kMaxCachedResults);
  queue("r1");  // still cached: replayed
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.ended.waitFor(130));
  // The count stays at 129 because r1 was answered from the cache.
  EXPECT_EQ(handler.calls.count(), 129);
  queue("r0");  // pushed out: run again
  ASSERT_TRUE(rig.relay->push(R"({"type":"request.available"})"));
  ASSERT_TRUE(rig.ended.waitFor(131));
  // r0 is no longer known by its ID and its envelope is new, so it runs a second time and the
  // count becomes 130.
  EXPECT_EQ(handler.calls.count(), 130);
}

}  // namespace
}  // namespace quobex::cloud
