// Cases azurite cannot stage: the asynchronous copy with its polled statuses, and listings that
// page or arrive out of order. A loopback server of our own answers them as the service does.
#include <gtest/gtest.h>

// Settings and records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <deque>
#include <mutex>

#include "pkg/block/azure/adapter.h"
#include "pkg/logging/capture_test_util.h"
#include "test/httptest/recording_server.h"

namespace vexmor::block::azure {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

// The body of the refusal that sends the adapter to the asynchronous copy. The tests pair it with
// status 409 and the matching error code header.
constexpr const char* kTooLarge =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>CannotVerifyCopySource</Code><Message>The source "
    "request body for synchronous copy is too large and exceeds the maximum permissible limit (256MB).\n"
    "RequestId:1</Message></Error>";

// Gives each test a fresh server that records its requests. A test installs its handler before it
// calls the adapter, then checks both the result and what was sent.
class Scripted : public ::testing::Test {
 protected:
  // The short poll interval keeps the polling tests quick. The account name matches the one in the
  // objects' addresses and a key is set, so URLs are signed locally without a request for a
  // delegation key.
  std::shared_ptr<Adapter> MakeAdapter(bool disable_pre_signed = false) {
    params::Azure s{
        .StorageAccount = "acct", .StorageAccessKey = "c2VjcmV0", .TestEndpointURL = server_.URL() + "/acct"};
    s.DisablePreSigned = disable_pre_signed;
    auto adapter = NewAdapter(ctx_, s, {WithCopyPollInterval(std::chrono::milliseconds(5))});
    EXPECT_TRUE(adapter);
    return *adapter;
  }
  // A relative key under container c, so "src" is reached on the server as /acct/c/src.
  static ObjectPointer Obj(const std::string& key) {
    return {"sid", "https://acct.blob.core.windows.net/c", key, IdentifierTypeRelative};
  }
  // Both kinds of copy name their source in a header; the one that must finish synchronously also
  // carries x-ms-requires-sync. An abort carries no source and does not match either.
  static bool IsCopyStart(const RecordedRequest& r) {
    return r.method == "PUT" && r.HasHeader("x-ms-copy-source") && !r.HasHeader("x-ms-requires-sync");
  }

  Context ctx_ = context::Background();
  RecordingServer server_;
};

// One run of the copy: what the server answers at each stage, and the error and number of polls
// that should follow. An empty optional means the answer lacks the status header altogether.
struct CopyScript {
  std::string name;
  CannedResponse sync;                             // the answer to Copy Blob From URL
  std::optional<std::string> start_status;         // x-ms-copy-status of the Copy Blob answer
  std::vector<std::optional<std::string>> polled;  // x-ms-copy-status of each properties answer
  std::string error;                               // "" for success
  size_t want_polls;
};

TEST_F(Scripted, CopyFallsBackToAnAsynchronousCopyAndPollsItToItsEnd) {
  const CannedResponse too_large{409, "Conflict", {{"x-ms-error-code", "CannotVerifyCopySource"}}, kTooLarge};
  // The second case has the same error code as the refusal for size but status 403 and no body,
  // and expects the failure to be returned as it is: the code alone does not start the fallback.
  // The remaining cases walk through the statuses a started copy can report.
  const std::vector<CopyScript> scripts{
      {"sync", {202, "Accepted", {{"x-ms-copy-status", "success"}}, ""}, std::nullopt, {}, "", 0},
      {"other sync failure",
       {403, "Forbidden", {{"x-ms-error-code", "CannotVerifyCopySource"}}, ""},
       std::nullopt,
       {},
       "azure CopyFromURL: status 403 Forbidden, code CannotVerifyCopySource: ",
       0},
      {"success after pending", too_large, "pending", {"pending", "pending", "success"}, "", 3},
      {"failed", too_large, "pending", {"failed"}, "async copy failed: copy status failed", 1},
      {"aborted", too_large, "pending", {"aborted"}, "async copy failed: unexpected abort", 1},
      {"unknown status", too_large, "pending", {"paused"}, "async copy failed: invalid copy status: paused", 1},
      {"no status polled", too_large, "pending", {std::nullopt}, "async copy failed: failed to get copy status", 1},
      {"no status started", too_large, std::nullopt, {}, "async copy failed: failed to get copy status", 0},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    std::deque<std::optional<std::string>> polled(script.polled.begin(), script.polled.end());
    std::mutex mu;
    // The handler takes its answers from the queue under the lock. It captures locals by
    // reference, and the next script installs a new one before sending anything.
    server_.SetHandler([&](const RecordedRequest& r) -> CannedResponse {
      std::lock_guard lock(mu);
      if (r.method == "PUT" && r.HasHeader("x-ms-requires-sync")) return script.sync;
      if (IsCopyStart(r)) {
        CannedResponse start{202, "Accepted", {{"x-ms-copy-id", "copy-1"}}, ""};
        if (script.start_status) start.headers.emplace_back("x-ms-copy-status", *script.start_status);
        return start;
      }
      // Once the scripted statuses are used up, a further poll falls through to the 500 below, so
      // polling past the end shows up as an error and in the count.
      if (r.method == "HEAD" && !polled.empty()) {
        CannedResponse props{200, "OK", {{"x-ms-copy-progress", "5/10"}}, ""};
        if (polled.front()) props.headers.emplace_back("x-ms-copy-status", *polled.front());
        polled.pop_front();
        return props;
      }
      return {500, "Internal Server Error", {}, "unexpected"};
    });
    // The server keeps its record across the scripts, so the checks look only at requests from
    // this index on.
    const size_t before = server_.Requests().size();
    Error err = MakeAdapter()->Copy(ctx_, Obj("src"), Obj("dst"));
    if (script.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(script.error)) << err.Message();
      // The sentinel must be present for a failure of the asynchronous copy and absent for one of
      // the synchronous attempt.
      EXPECT_EQ(errors::Is(err, ErrAsyncCopyFailed), script.error.starts_with("async")) << err.Message();
    }
    const auto requests = server_.Requests();
    size_t polls = 0;
    for (size_t i = before; i < requests.size(); ++i) polls += requests[i].method == "HEAD";
    EXPECT_EQ(polls, script.want_polls);
    // The source travels as a read-only signed URL.
    const std::string source = requests[before].Header("x-ms-copy-source");
    EXPECT_TRUE(source.starts_with(server_.URL() + "/acct/c/src?")) << source;
    // The "&" right after the letter matters: "sp=r&" matches read alone, while a wider grant such
    // as "sp=rw&" would not.
    EXPECT_NE(source.find("sp=r&"), std::string::npos) << source;
  }
}

// Cancelling the context must both end the wait with the context's error and tell the service to
// drop the copy.
TEST_F(Scripted, ACopyPendingWhenTheContextEndsIsAborted) {
  auto [ctx, cancel] = context::WithCancel(ctx_);
  std::atomic<int> polls{0};
  server_.SetHandler([&](const RecordedRequest& r) -> CannedResponse {
    if (r.method == "PUT" && r.HasHeader("x-ms-requires-sync")) {
      return {409, "Conflict", {{"x-ms-error-code", "CannotVerifyCopySource"}}, kTooLarge};
    }
    if (IsCopyStart(r)) return {202, "Accepted", {{"x-ms-copy-id", "copy-7"}, {"x-ms-copy-status", "pending"}}, ""};
    if (r.method == "HEAD") {
      // The cancellation falls in the second poll, whose answer is still pending, so the loop has
      // no final status to return.
      if (++polls == 2) cancel();
      return {200, "OK", {{"x-ms-copy-status", "pending"}}, ""};
    }
    // What remains is the abort, answered with 204.
    return {204, "No Content", {}, ""};
  });
  Error err = MakeAdapter()->Copy(ctx, Obj("src"), Obj("dst"));
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Message();
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  // The abort has to be the last request, so nothing is polled after it. It arrives although the
  // caller's context is already cancelled, and it names the id from the answer that started the
  // copy.
  const auto& abort = requests.back();
  EXPECT_EQ(abort.method, "PUT");
  EXPECT_EQ(abort.target, "/acct/c/dst?comp=copy&copyid=copy-7");
  EXPECT_EQ(abort.Header("x-ms-copy-action"), "abort");
}

// The copy depends on a signed source URL, so with signing turned off it must be refused before
// any request goes out.
TEST_F(Scripted, CopyWithPreSigningDisabledSendsNothing) {
  Error err = MakeAdapter(true)->Copy(ctx_, Obj("src"), Obj("dst"));
  EXPECT_TRUE(err.SameAs(ErrOperationNotSupported)) << err.Message();
  EXPECT_TRUE(server_.Requests().empty());
}

// Drives a failing copy and a failing read with logging at trace level, then searches the whole
// text for parts of a signed query.
TEST_F(Scripted, SignedURLsNeverReachALogLine) {
  logging::testutil::CapturedLines log("trace", "text");
  server_.SetHandler([](const RecordedRequest& r) -> CannedResponse {
    if (r.method == "PUT" && r.HasHeader("x-ms-requires-sync")) {
      return {409, "Conflict", {{"x-ms-error-code", "CannotVerifyCopySource"}}, kTooLarge};
    }
    if (IsCopyStart(r)) return {202, "Accepted", {{"x-ms-copy-id", "copy-1"}, {"x-ms-copy-status", "pending"}}, ""};
    if (r.method == "HEAD") return {200, "OK", {{"x-ms-copy-status", "failed"}}, ""};
    return {500, "Internal Server Error", {{"x-ms-error-code", "InternalError"}}, ""};
  });
  auto adapter = MakeAdapter();
  EXPECT_TRUE(adapter->Copy(ctx_, Obj("src"), Obj("dst")));
  EXPECT_FALSE(adapter->Get(ctx_, Obj("src")));
  const std::string text = log.Capture().Text();
  // These two checks show that the lines of both operations were really captured; without them the
  // searches below would also pass on an empty log.
  EXPECT_NE(text.find("Perform async copy"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to get azure blob from container c key src"), std::string::npos) << text;
  // "sig=" is the signature's parameter and "se=" the expiry's, so either one would reveal that a
  // signed query was logged.
  EXPECT_EQ(text.find("sig="), std::string::npos) << text;
  EXPECT_EQ(text.find("se="), std::string::npos) << text;
}

// Builds one page of a container listing. An empty next marker ends the listing; any other value
// is what the client must send to get the following page.
std::string Listing(const std::string& marker, const std::vector<std::string>& names, const std::string& next) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Marker>" + marker + "</Marker><Blobs>";
  for (const auto& n : names) {
    xml += "<Blob><Name>" + n +
           "</Name><Properties><Content-Length>3</Content-Length><Etag>\"0x8D\"</Etag>"
           "<Last-Modified>Mon, 02 Jan 2006 15:04:05 GMT</Last-Modified></Properties></Blob>";
  }
  return xml + "</Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

// The second page starts with p/b, which sorts before the p/c already delivered. Depending on the
// option, the walker sets that entry aside or passes it on where it came.
TEST_F(Scripted, WalkerFollowsPagesAndSetsAsideEntriesOutOfOrder) {
  server_.SetHandler([](const RecordedRequest& r) -> CannedResponse {
    // The first request carries an empty marker, so the "&" after it is needed to tell it from
    // "marker=m2". Any other marker gets a 400 and fails the walk.
    if (r.target.find("marker=&") != std::string::npos) return {200, "OK", {}, Listing("", {"p/a", "p/c"}, "m2")};
    if (r.target.find("marker=m2") != std::string::npos) return {200, "OK", {}, Listing("m2", {"p/b", "p/d"}, "")};
    return {400, "Bad Request", {}, ""};
  });
  auto adapter = MakeAdapter();
  const URL uri = *ParseURI("https://acct.blob.core.windows.net/c/p/");
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    auto walker = adapter->GetWalker("", {.StorageURI = uri, .SkipOutOfOrder = skip});
    ASSERT_TRUE(walker);
    std::vector<std::string> seen;
    Error err = (*walker)->Walk(ctx_, uri, {}, [&](const ObjectStoreEntry& e) {
      // The relative key has the walked prefix removed, so p/a is seen as "a". The address is
      // built from the full key, and the entity tag arrives without its quotes.
      seen.push_back(e.RelativeKey);
      EXPECT_EQ(e.ETag, "0x8D");
      EXPECT_EQ(e.Address, "https://acct.blob.core.windows.net/c/" + e.FullKey);
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
    if (skip) {
      // After a and c, the b is out of order and goes to the skipped entries; d follows c and is
      // delivered.
      EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "d"}));
      ASSERT_EQ((*walker)->GetSkippedEntries().size(), 1u);
      EXPECT_EQ((*walker)->GetSkippedEntries()[0].FullKey, "p/b");
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "b", "d"}));
      EXPECT_TRUE((*walker)->GetSkippedEntries().empty());
    }
    // A walk that reaches the end leaves an empty mark, as there is nothing to resume.
    EXPECT_EQ((*walker)->Marker(), Mark{});
  }
  // Stopped on the second page, the mark names that page's marker, so a resumed walk lists it again.
  auto walker = adapter->GetWalker("", {.StorageURI = uri, .SkipOutOfOrder = false});
  const Error stop = errors::New("stop");
  // The error returned for p/b ends the walk and must come back as the same error, not wrapped.
  Error err =
      (*walker)->Walk(ctx_, uri, {}, [&](const ObjectStoreEntry& e) { return e.FullKey == "p/b" ? stop : Error(); });
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ((*walker)->Marker(), (Mark{"m2", "p/b", true}));
  std::vector<std::string> resumed;
  // The token fetches the second page again and the key drops what was already handled: p/b is not
  // after p/b, so p/d is all that remains, and the first page is not listed again.
  err = (*walker)->Walk(ctx_, uri, {.After = "p/b", .ContinuationToken = "m2"}, [&](const ObjectStoreEntry& e) {
    resumed.push_back(e.FullKey);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resumed, (std::vector<std::string>{"p/d"}));
}

}  // namespace
}  // namespace vexmor::block::azure
