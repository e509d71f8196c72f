/*
 * Checks how usage events leave the process and how their extended fields are cleared or hashed.
 * The HTTP tests point a sender at a loopback server with a canned answer, then read the recorded
 * requests back to compare paths, exact JSON and request counts. The dummy sender is judged by
 * captured log lines, so the capture is set up before the sender is built and used. The remaining
 * tests need no server: they look at the fields of a changed event, compare hashes with the xxHash
 * library and look for a new counter in the shared list.
 */
#include "pkg/stats/stats.h"

#include <xxhash.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/capture_test_util.h"
#include "platform/httpclient/client.h"
#include "test/httptest/recording_server.h"

namespace vexmor::stats {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordingServer;
using ::testing::HasSubstr;

// The one-request-per-connection loopback server wants connections that are not kept.
std::shared_ptr<HTTPSender> SenderTo(const std::string& address) {
  // The address goes through untouched, so a test can pass a base path, a trailing slash or a port
  // that does not parse and see what the sender makes of it.
  return NewHTTPSender(address, logging::DummyLogger(), httpclient::NewClient({.max_idle_conns_per_host = -1}));
}

TEST(HTTPSender, PostsRecordsAsJSONToTheAddressAsGiven) {
  RecordingServer server;
  server.Respond({.status = 204, .reason = "No Content", .headers = {}, .body = ""});
  const Event event{.Class = "api", .Name = "create_mirror", .Repository = "repo", .Client = "vexmor-cli/1"};
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the send succeeded;
  // a 204 without a body is enough for that.
  ASSERT_FALSE(SenderTo(server.URL())
                   ->SendEvent(context::Background(), {.InstallationID = "i1",
                                                       .ProcessID = "p1",
                                                       .Time = "2024-01-02T03:04:05Z",
                                                       .Metrics = std::vector<Metric>{{event, 3}}}));
  // No metrics at all is written as null; a "/" at the end of the address is kept.
  ASSERT_FALSE(SenderTo(server.URL() + "/")->SendEvent(context::Background(), {.InstallationID = "i1"}));
  ASSERT_FALSE(
      SenderTo(server.URL() + "/base")
          ->UpdateMetadata(context::Background(),
                           {.InstallationID = "i1", .Entries = std::vector<MetadataEntry>{{"version", "0.1.18"}}}));

  // The three sends above ran one after another, so the recorded order is the order of the calls.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/events");
  // Compared as text, so field order counts. The event's fields sit beside "value" in one flat
  // object, and unset ones such as Ref and UserID are left out.
  EXPECT_EQ(requests[0].body,
            R"({"installation_id":"i1","process_id":"p1","time":"2024-01-02T03:04:05Z","metrics":[)"
            R"({"class":"api","name":"create_mirror","repository":"repo","client":"vexmor-cli/1","value":3}]})");
  // "/events" is appended as it stands: an address ending in "/" gives "//events", not a tidied
  // path.
  EXPECT_EQ(requests[1].target, "//events");
  // Unset fields of the envelope stay in the JSON as empty strings, unlike the unset fields of an
  // event.
  EXPECT_EQ(requests[1].body, R"({"installation_id":"i1","process_id":"","time":"","metrics":null})");
  EXPECT_EQ(requests[2].target, "/base/installation");
  EXPECT_EQ(requests[2].body, R"({"installation_id":"i1","entries":[{"name":"version","value":"0.1.18"}]})");
}

TEST(HTTPSender, FailuresWrapTheSendError) {
  RecordingServer server;
  auto sender = SenderTo(server.URL());
  for (int status : {400, 404}) {
    server.Respond({.status = status, .reason = "", .headers = {}, .body = "ignored"});
    Error err = sender->SendEvent(context::Background(), {.InstallationID = "i1"});
    // The whole text is compared, which also shows that the answer's body is not copied into the
    // error: 400 gives "request failed - status=400: stats: send error".
    EXPECT_EQ(err.Message(), fmt::format("request failed - status={}: stats: send error", status));
    EXPECT_TRUE(errors::Is(err, ErrSendError));
  }
  // Taken after the loop, so that the later counts are relative to it: plus 0 for the missing id,
  // plus 3 for the retried request.
  const size_t before = server.Requests().size();
  // One error has to match both sentinels, so callers may test for the precise cause or for any
  // send failure.
  Error missing = sender->UpdateMetadata(context::Background(), {.InstallationID = ""});
  EXPECT_TRUE(errors::Is(missing, ErrNoInstallationID));
  EXPECT_TRUE(errors::Is(missing, ErrSendError));
  EXPECT_EQ(missing.Message(), "installation ID is missing: stats: send error");
  EXPECT_EQ(server.Requests().size(), before) << "nothing is sent without an installation id";

  // A request that fails outright is sent three times in all (the first waits take 1 s and 2 s).
  server.Respond({.status = 500, .reason = "Internal Server Error", .headers = {}, .body = ""});
  Error gave_up = sender->SendEvent(context::Background(), {.InstallationID = "i1"});
  EXPECT_TRUE(errors::Is(gave_up, ErrSendError));
  EXPECT_THAT(gave_up.Message(), HasSubstr("could not make HTTP request: "));
  EXPECT_THAT(gave_up.Message(), HasSubstr("giving up after 3 attempt(s)"));
  EXPECT_EQ(server.Requests().size(), before + 3);

  // "port" is not a number, so the failure comes while the request is built and carries a
  // different prefix from a failed exchange.
  Error bad_address = SenderTo("http://h:port")->SendEvent(context::Background(), {});
  EXPECT_THAT(bad_address.Message(), HasSubstr("could not create HTTP request: "));
  EXPECT_TRUE(errors::Is(bad_address, ErrSendError));
}

TEST(DummySender, WritesTraceLinesOnlyAtTraceLevel) {
  const InputEvent event{
      .InstallationID = "i1", .ProcessID = "p1", .Time = "t", .Metrics = std::vector<Metric>{{Event{.Class = "c"}, 2}}};
  {
    // The inner block ends this debug capture before the trace capture below begins, so the two do
    // not overlap.
    logging::testutil::CapturedLines lines("debug", "json");
    DummySender sender(logging::ContextUnavailable());
    EXPECT_FALSE(sender.SendEvent(context::Background(), event));
    EXPECT_FALSE(sender.UpdateMetadata(context::Background(), {}));
    EXPECT_TRUE(lines.Capture().Lines().empty());
  }
  logging::testutil::CapturedLines lines("trace", "text");
  DummySender sender(logging::ContextUnavailable());
  EXPECT_FALSE(sender.SendEvent(context::Background(), event));
  EXPECT_FALSE(sender.UpdateMetadata(context::Background(),
                                     {.InstallationID = "", .Entries = std::vector<MetadataEntry>{{"n", "v"}}}));
  const auto out = lines.Capture().Lines();
  // One line for each call, in call order: the event first, then the metadata.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(out[0], HasSubstr("msg=\"dummy sender received metrics\""));
  EXPECT_THAT(out[0], HasSubstr("event_time=t installation_id=i1 "));
  // The log form names empty fields too, whereas the JSON form leaves them out of an event.
  EXPECT_THAT(out[0], HasSubstr("metrics=\"[{Event:{Class:c Name: Repository: Ref: SourceRef: UserID: "
                                "PrincipalType: Subject: SessionID: Client:} Value:2}]\""));
  EXPECT_THAT(out[1], HasSubstr("metadata=\"{InstallationID: Entries:[{Name:n Value:v}]}\""));
}

TEST(Event, ClearAndHashExtendedFields) {
  const Event full{.Class = "c",
                   .Name = "n",
                   .Repository = "r",
                   .Ref = "main",
                   .SourceRef = "dev",
                   .UserID = "u",
                   .PrincipalType = "user",
                   .Subject = "s",
                   .SessionID = "x",
                   .Client = "vexmor-cli/1"};
  const Event cleared = full.ClearExtended();
  // Encoding makes the check complete: empty event fields vanish from the JSON, so the text shows
  // that just class, name and client survive.
  EXPECT_EQ(
      EncodeInputEvent({.Metrics = std::vector<Metric>{{cleared, 1}}}),
      R"({"installation_id":"","process_id":"","time":"","metrics":[{"class":"c","name":"n","client":"vexmor-cli/1","value":1}]})");
  // A client is kept when it begins with "vexmor-" in exactly that case. The bare prefix passes;
  // the prefix further in, a shorter text and a capital V do not.
  const struct {
    std::string client;
    std::string kept;
  } clients[] = {{"vexmor-", "vexmor-"}, {"my-vexmor-cli", ""}, {"vexmo", ""}, {"Vexmor-cli", ""}};
  for (const auto& c : clients) {
    EXPECT_EQ(Event{.Client = c.client}.ClearExtended().Client, c.kept) << c.client;
  }

  const Event hashed = Metric{full, 1}.HashExtended().Event;
  EXPECT_EQ(hashed.Repository, HashMetricValue("r"));
  EXPECT_EQ(hashed.Ref, HashMetricValue("main"));
  EXPECT_EQ(hashed.SourceRef, HashMetricValue("dev"));
  EXPECT_EQ(hashed.UserID, HashMetricValue("u"));
  EXPECT_EQ(hashed.Subject, HashMetricValue("s"));
  EXPECT_EQ(hashed.SessionID, HashMetricValue("x"));
  // Class, PrincipalType and Client come through HashExtended readable, while the fields checked
  // above are replaced by their hashes.
  EXPECT_EQ(hashed.Class, "c");
  EXPECT_EQ(hashed.PrincipalType, "user");
  EXPECT_EQ(hashed.Client, "vexmor-cli/1");
  EXPECT_EQ(full.Repository, "r") << "the event itself is unchanged";
}

// The short form has at least two digits: the pattern below takes 2 to 16 digits without a leading
// zero, or a zero and one digit, so a hash of 5 would read "05".
TEST(HashMetricValue, IsXXH64InShortHex) {
  EXPECT_EQ(HashMetricValue(""), "");
  EXPECT_EQ(HashMetricValue("abc"), "44bc2cf5ad770999");  // the reference XXH64 test vector
  // Hashes with leading zero digits are written without them.
  const std::regex form("^(?:[1-9a-f][0-9a-f]{1,15}|0[0-9a-f])$");
  // About one hash in sixteen starts with a zero digit, so roughly 125 of the 2000 should be
  // short; the count proves that the loop met some.
  int short_ones = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = "value-" + std::to_string(i);
    const std::string hash = HashMetricValue(text);
    EXPECT_TRUE(std::regex_match(hash, form)) << hash;
    // Parsing the text back gives the number whatever its width, to be compared with the library's
    // result for seed 0.
    EXPECT_EQ(std::stoull(hash, nullptr, 16), XXH64(text.data(), text.size(), 0));
    short_ones += hash.size() < 16 ? 1 : 0;
  }
  EXPECT_GT(short_ones, 0);
}

TEST(UsageCounter, CountsAndIsListed) {
  auto counter = NewUsageCounter();
  EXPECT_EQ(counter->Load(), 0);
  counter->Add(2);
  EXPECT_EQ(counter->Load(), 2);
  // Creating a counter also appends it to the shared list. The last entry is this one as long as
  // no other counter is created in between.
  EXPECT_EQ(UsageCounters().back(), counter);
}

}  // namespace
}  // namespace vexmor::stats
