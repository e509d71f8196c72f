/*
 * Runs the adapter's pre-signed URLs and the bucket walker against the fake GCS server. The URL
 * tests sign through an adapter whose clock is pinned and then send the URL with a plain HTTP
 * client, so the server itself judges method, signature and expiry. The walker tests store objects
 * under the fixture's own namespace, walk a prefix, and compare the entries and the mark left
 * behind. Adapters made here share client_ with the fixture's adapter_, so what goes in by one
 * route can be checked by the other.
 */
#include <gtest/gtest.h>

// Option records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/block/digest.h"
#include "pkg/block/gs/adapter.h"
#include "pkg/block/gs/internal.h"
#include "pkg/block/gs/test_support.h"
#include "pkg/block/gs/walker.h"
#include "pkg/logging/capture_test_util.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::block::gs {
namespace {

using testsupport::GSTest;

// A whole second: signed URLs count in seconds (see the expiry test for the fractions).
const Time kNow = std::chrono::time_point_cast<Time::duration>(
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// Status stays 0 when no response came back, which matches none of the expected HTTP codes.
struct Fetched {
  int status = 0;
  std::string body;
  std::string disposition;
};

// Uses a URL as its holder would: a plain request, no credentials of ours.
Fetched Fetch(const std::string& method, const std::string& url, const std::string& body = "") {
  auto parsed = httpclient::ParseURL(url);
  EXPECT_TRUE(parsed);
  auto rsp = httpclient::NewClient({})->Do(httpclient::Request{
      method, *parsed, {}, method == "PUT" ? httpclient::BytesBody(body) : nullptr, context::Background()});
  EXPECT_TRUE(rsp) << rsp.error().Message();
  // EXPECT_TRUE only records the failure and carries on, so this return keeps the empty result
  // from being dereferenced below.
  if (!rsp) return {};
  auto read = httpclient::ReadAllAndClose((*rsp)->body.get());
  return {(*rsp)->status_code, read.value_or(""), (*rsp)->header.Get("Content-Disposition")};
}

// The decoded value of a query parameter of url, or "<absent>".
std::string QueryValue(const std::string& url, const std::string& name) {
  const auto q = url.find('?');
  std::string_view query = q == std::string::npos ? "" : std::string_view(url).substr(q + 1);
  // Takes one pair per round. For b in "a=1&b=2" the first round cuts off "a=1" and leaves "b=2";
  // the second finds no '&', takes the rest and empties query, which ends the loop. The first
  // matching name wins.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return httpclient::Unescape(pair.substr(eq + 1)).value_or("<bad>");
  }
  // A marker rather than an empty string, so that a missing parameter can be told from one with an
  // empty value.
  return "<absent>";
}

class GSPresignTest : public GSTest {
 protected:
  // Builds an adapter on the shared client with its clock fixed at now. The lambda holds its own
  // copy of now, so repeated readings give the same instant and expiries can be compared exactly.
  std::shared_ptr<Adapter> At(Time now, std::vector<AdapterOption> options = {}) {
    options.push_back(WithNowFactory([now] { return now; }));
    return NewAdapter(client_, options);
  }
};

TEST_F(GSPresignTest, ReadURLsServeTheObjectUnderTheDownloadName) {
  PutString(Obj("reports/2024/q1.csv"), "a,b\n1,2\n");
  struct Case {
    std::string filename, disposition;
  };
  // One case for each form of the header. "exports/2024/" loses its trailing slash before the last
  // element is taken, giving 2024; a space or a quote forces the quoted form; ü and ï are the
  // UTF-8 bytes C3 BC and C3 AF, hence the percent-encoded form; an empty name adds no parameter
  // at all.
  const std::vector<Case> cases{
      {"reports/2024/q1.csv", "attachment; filename=q1.csv"},
      {"my report.csv", "attachment; filename=\"my report.csv\""},
      {"exports/2024/", "attachment; filename=2024"},
      {"quote\"d.csv", "attachment; filename=\"quote\\\"d.csv\""},
      {"dir/ünï.csv", "attachment; filename*=utf-8''%C3%BCn%C3%AF.csv"},
      {"", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    // The object is the same in each case and only the download name varies, so the body must not
    // change with it.
    auto url = At(kNow)->GetPreSignedURL(ctx_, Obj("reports/2024/q1.csv"), PreSignModeRead, c.filename);
    ASSERT_TRUE(url) << url.error().Message();
    // Fifteen minutes is the lifetime when no WithPreSignedExpiry option is given.
    EXPECT_EQ(url->Expiry, kNow + std::chrono::minutes(15));
    EXPECT_TRUE(url->URL.starts_with(testsupport::Endpoint() + "/vexmor-test/")) << url->URL;
    EXPECT_EQ(QueryValue(url->URL, "response-content-disposition"), c.disposition);
    const Fetched got = Fetch("GET", url->URL);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "a,b\n1,2\n");
    // The server sends the signed parameter back as the response header, so without the parameter
    // the header is expected to be empty.
    EXPECT_EQ(got.disposition, c.disposition == "<absent>" ? "" : c.disposition);
  }
}

TEST_F(GSPresignTest, WriteURLsArePutURLsAndIgnoreTheFilename) {
  auto url = At(kNow)->GetPreSignedURL(ctx_, Obj("uploads/new"), PreSignModeWrite, "ignored.txt");
  ASSERT_TRUE(url) << url.error().Message();  // the object does not exist yet
  EXPECT_EQ(QueryValue(url->URL, "response-content-disposition"), "<absent>");
  EXPECT_EQ(Fetch("GET", url->URL).status, 403);  // the method is signed
  EXPECT_EQ(Fetch("PUT", url->URL, "uploaded").status, 200);
  // Reading back through the fixture's adapter shows that the URL wrote to the same key the
  // adapter resolves for this pointer.
  EXPECT_EQ(Slurp(adapter_->Get(ctx_, Obj("uploads/new"))).value_or("?"), "uploaded");
}

TEST_F(GSPresignTest, PartURLsWritePartsOfTheUpload) {
  auto upload = adapter_->CreateMultiPartUpload(ctx_, Obj("parted"), {});
  ASSERT_TRUE(upload);
  // The URL is signed for the object name PartName builds from the upload ID and part number, not
  // for "parted" itself. That is how ListParts can find the part, and number 3 stands alone
  // because parts 1 and 2 are never sent.
  auto url = At(kNow)->GetPresignUploadPartURL(ctx_, Obj("parted"), upload->UploadID, 3);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(Fetch("PUT", *url, "part three").status, 200);
  auto parts = adapter_->ListParts(ctx_, Obj("parted"), upload->UploadID, {});
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_EQ(parts->Parts[0].PartNumber, 3);
  EXPECT_EQ(parts->Parts[0].ETag, Md5Hex("part three"));
}

// The instant a signed URL lapses by its own query: X-Goog-Date plus X-Goog-Expires seconds.
Time URLExpiry(const std::string& url) {
  const std::string date = QueryValue(url, "X-Goog-Date");  // 20240102T030405Z
  // Zeroed first because strptime sets only the fields its format names.
  std::tm tm{};
  EXPECT_TRUE(::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm)) << date;
  // timegm reads the fields as UTC, as the Z in the date demands; mktime would shift the result by
  // the machine's time zone.
  const auto signed_at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::chrono::time_point_cast<Time::duration>(
      signed_at + std::chrono::seconds(std::stoll(QueryValue(url, "X-Goog-Expires"))));
}

// Signing time and lifetime are each cut to whole seconds. At 999 ms past the second with a 90.5 s
// lifetime, the URL is signed at kNow for 90 s and lapses at kNow + 90 s, while the uncut sum is
// kNow + 91.499 s.
TEST_F(GSPresignTest, ReportedExpiryIsTheOneTheURLCarries) {
  PutString(Obj("obj"), "x");
  for (auto fraction : {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(999)}) {
    for (std::chrono::nanoseconds lifetime : {std::chrono::nanoseconds(std::chrono::minutes(15)),
                                              std::chrono::nanoseconds(std::chrono::milliseconds(90500))}) {
      SCOPED_TRACE(fmt::format("{} past the second, lifetime {}", fraction, lifetime));
      auto adapter = At(kNow + fraction, {WithPreSignedExpiry(lifetime)});
      auto url = adapter->GetPreSignedURL(ctx_, Obj("obj"), PreSignModeRead, "");
      ASSERT_TRUE(url) << url.error().Message();
      EXPECT_EQ(url->Expiry, URLExpiry(url->URL));
      EXPECT_LE(url->Expiry, kNow + fraction + lifetime);
      // Each of the two cuts drops less than a second, so the expiry falls short of the uncut sum
      // by less than two.
      EXPECT_GT(url->Expiry, kNow + fraction + lifetime - std::chrono::seconds(2));
    }
  }
}

TEST_F(GSPresignTest, ExpiryIsBoundedAndEnforced) {
  PutString(Obj("obj"), "x");
  // Seven days, 604800 seconds, is the longest lifetime accepted; the case below adds one second
  // and is refused at signing, before there is a URL to send.
  auto week = At(kNow, {WithPreSignedExpiry(std::chrono::hours(7 * 24))})
                  ->GetPreSignedURL(ctx_, Obj("obj"), PreSignModeRead, "");
  ASSERT_TRUE(week) << week.error().Message();
  EXPECT_EQ(week->Expiry, kNow + std::chrono::hours(7 * 24));
  EXPECT_EQ(Fetch("GET", week->URL).status, 200);

  auto too_long = At(kNow, {WithPreSignedExpiry(std::chrono::hours(7 * 24) + std::chrono::seconds(1))})
                      ->GetPreSignedURL(ctx_, Obj("obj"), PreSignModeRead, "");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(errors::Is(too_long.error(), gcs::ErrSignedURLOptions));
  // Part URLs go through the same sign step, so the limit holds for them too.
  auto part_too_long =
      At(kNow, {WithPreSignedExpiry(std::chrono::hours(8 * 24))})->GetPresignUploadPartURL(ctx_, Obj("obj"), "obj", 1);
  EXPECT_FALSE(part_too_long);

  // Signed an hour ago for fifteen minutes: the service refuses it; a changed signature too.
  auto stale = At(kNow - std::chrono::hours(1))->GetPreSignedURL(ctx_, Obj("obj"), PreSignModeRead, "");
  // Signing succeeds because the adapter goes by its pinned clock. The URL lapsed at kNow minus 45
  // minutes, and only the fetch brings that out.
  ASSERT_TRUE(stale);
  EXPECT_EQ(Fetch("GET", stale->URL).status, 400);
  auto fresh = At(kNow)->GetPreSignedURL(ctx_, Obj("obj"), PreSignModeRead, "");
  ASSERT_TRUE(fresh);
  std::string tampered = fresh->URL;
  // Swaps the last character for one that is sure to differ: '0' becomes '1' and anything else
  // becomes '0'.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Fetch("GET", tampered).status, 403);
}

TEST_F(GSPresignTest, RefusalsAndTheirMetrics) {
  const std::string key(32, 'q');
  auto keyed = At(kNow, {WithServerSideEncryptionCustomerSupplied(key)});
  StringReader r("secret");
  ASSERT_TRUE(keyed->Put(ctx_, Obj("secret"), 6, r, {}));
  // The signer looks up the object's attributes first and refuses once they carry a customer key
  // hash. An object that does not exist has no such attributes and would still get a URL.
  auto refused = keyed->GetPreSignedURL(ctx_, Obj("secret"), PreSignModeRead, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrPreSignedURLWithCustomerKey));
  // This refusal returns through plain Fail and not report.Fail, so the call is counted under
  // error "false".
  EXPECT_EQ(Count("GetPreSignedURL", "false"), 1u);
  EXPECT_EQ(Count("GetPreSignedURL", "true"), 0u);

  auto disabled = At(kNow, {WithDisablePreSigned(true)});
  EXPECT_TRUE(
      errors::Is(disabled->GetPreSignedURL(ctx_, Obj("x"), PreSignModeRead, "").error(), ErrOperationNotSupported));
  EXPECT_TRUE(errors::Is(disabled->GetPresignUploadPartURL(ctx_, Obj("x"), "x", 1).error(), ErrOperationNotSupported));
  // An empty label counts both outcomes. The total is still the one call from above, because a
  // disabled adapter returns before it creates its report.
  EXPECT_EQ(Count("GetPreSignedURL", ""), 1u);
  EXPECT_EQ(Count("GetPresignUploadPartURL", ""), 0u);
}

TEST_F(GSPresignTest, NoCredentialOrSignedURLReachesALogLine) {
  // Held in an optional so that the capture can be ended by reset before the checks below print
  // anything.
  std::optional<logging::testutil::CapturedLines> lines;
  lines.emplace("trace", "text");
  const std::string key(32, 'k');
  auto keyed = At(kNow, {WithServerSideEncryptionCustomerSupplied(key)});
  StringReader r("secret");
  ASSERT_TRUE(keyed->Put(ctx_, Obj("secret"), 6, r, {}));
  ASSERT_TRUE(keyed->Get(ctx_, Obj("secret")));
  // The fixture's adapter has no customer key, so it cannot read an object stored with one.
  EXPECT_FALSE(adapter_->Get(ctx_, Obj("secret")));  // logs the failed read
  auto url = At(kNow)->GetPreSignedURL(ctx_, Obj("plain"), PreSignModeRead, "f.csv");
  ASSERT_TRUE(url);
  // Thirty days is beyond the seven-day limit, so signing fails.
  EXPECT_FALSE(At(kNow, {WithPreSignedExpiry(std::chrono::hours(24 * 30))})
                   ->GetPreSignedURL(ctx_, Obj("plain"), PreSignModeRead, ""));  // logs the failure
  auto upload = adapter_->CreateMultiPartUpload(ctx_, Obj("mp"), {});
  ASSERT_TRUE(upload);
  EXPECT_FALSE(adapter_->CompleteMultiPartUpload(ctx_, Obj("mp"), upload->UploadID, {}));  // logs the failure
  // The text is copied out while the capture is still alive; the reset that follows destroys it.
  const std::string text = lines->Capture().Text();
  lines.reset();
  // These two checks prove that the failing calls did log. Without them, the search for secrets
  // below would also pass on an empty capture.
  EXPECT_NE(text.find("failed to get object bucket"), std::string::npos) << text;
  EXPECT_NE(text.find("error generating pre-signed URL"), std::string::npos) << text;
  auto account = gcs::ParseServiceAccountJSON(testsupport::CredentialsJSON());
  ASSERT_TRUE(account);
  // Looks for fixed markers of keys and tokens as well as the actual values used here: the
  // signature of the URL made above, the customer key in base64 and the account's key ID.
  for (const std::string& secret :
       {std::string("PRIVATE KEY"), std::string("Bearer"), std::string("ya29."), std::string("X-Goog-Signature"),
        QueryValue(url->URL, "X-Goog-Signature"), text::Base64Encode(key), account->PrivateKeyID}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

class GSWalkerTest : public GSTest {
 protected:
  URL Uri(const std::string& path) const {
    auto uri = ParseURI(namespace_ + path);
    EXPECT_TRUE(uri);
    return *uri;
  }
  // Collects the entries of a complete walk. A walker passed in is used in place of a new one,
  // which lets a test walk again with one that stopped early.
  std::vector<ObjectStoreEntry> WalkAll(const std::string& path, const std::string& after,
                                        GCSWalker* walker = nullptr) {
    std::vector<ObjectStoreEntry> entries;
    auto made = adapter_->GetWalker("", {.StorageURI = Uri(path)});
    EXPECT_TRUE(made);
    Walker& w = walker != nullptr ? *walker : **made;
    EXPECT_FALSE(w.Walk(ctx_, Uri(path), {.After = after}, [&](const ObjectStoreEntry& e) {
      entries.push_back(e);
      return Error();
    }));
    // A walk that reaches the end must leave a zero mark, meaning there is nothing to resume.
    EXPECT_EQ(w.Marker(), Mark{});
    return entries;
  }
  std::string Base() const { return namespace_.substr(std::string("gs://vexmor-test/").size()) + "/"; }
};

TEST_F(GSWalkerTest, WalksEveryDepthBelowThePrefixInNameOrder) {
  for (const char* name : {"data/2024/a", "data/2024-01/x", "data/2024/sub/b", "data/2023/z", "other"}) {
    PutString(Obj(name), name);
  }
  const auto entries = WalkAll("/data/2024", "");
  std::vector<std::string> relative;
  for (const auto& e : entries) relative.push_back(e.RelativeKey);
  // The prefix "data/2024" is matched as text, so it takes in 2024-01 as well as 2024, and
  // relative keys start after its last slash. '-' sorts before '/', which puts 2024-01/x first.
  EXPECT_EQ(relative, (std::vector<std::string>{"2024-01/x", "2024/a", "2024/sub/b"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].FullKey, Base() + "data/2024-01/x");
  EXPECT_EQ(entries[0].Address, "gs://vexmor-test/" + Base() + "data/2024-01/x");
  EXPECT_EQ(entries[0].ETag, Md5Hex("data/2024-01/x"));
  EXPECT_EQ(entries[0].Size, 14);
  EXPECT_GT(entries[0].Mtime.time_since_epoch().count(), 0);

  // After takes a full key within the bucket and is exclusive: 2024/a itself is not returned, nor
  // is 2024-01/x, which sorts before it.
  const auto after = WalkAll("/data/2024", Base() + "data/2024/a");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].RelativeKey, "2024/sub/b");
}

TEST_F(GSWalkerTest, AFailedCallbackLeavesTheMarkAtItsObject) {
  for (const char* name : {"w/1", "w/2", "w/3", "w/4"}) PutString(Obj(name), "x");
  GCSWalker walker(client_);
  int calls = 0;
  const Error stop = errors::New("stop here");
  const Error err =
      walker.Walk(ctx_, Uri("/w/"), {}, [&](const ObjectStoreEntry&) { return ++calls == 3 ? stop : Error(); });
  EXPECT_TRUE(errors::Is(err, stop));
  // The mark names w/3, the object whose callback failed, and not w/2, the last one that
  // succeeded. HasMore is set because the walk did not finish.
  EXPECT_EQ(walker.Marker(), (Mark{.ContinuationToken = "", .LastKey = Base() + "w/3", .HasMore = true}));
  EXPECT_TRUE(walker.GetSkippedEntries().empty());
  EXPECT_EQ(WalkAll("/w/", "", &walker).size(), 4u);  // and a whole walk leaves a zero mark
}

TEST_F(GSWalkerTest, EntriesCarryCustomContextsAsMetadata) {
  // Contexts are set through the JSON API's object resource, which the adapter never writes.
  auto account = gcs::ParseServiceAccountJSON(testsupport::CredentialsJSON());
  ASSERT_TRUE(account);
  auto http = httpclient::NewClient({});
  auto token = gcs::NewServiceAccountTokenSource(*account, http)->Token(ctx_);
  ASSERT_TRUE(token);
  // The full key is needed, since these requests bypass the adapter and its namespace.
  const std::string name = Base() + "ctx/obj";
  httpclient::Header header;
  header.Set("Authorization", "Bearer " + *token);
  // Outside the client nothing retries: answers the fake gives when it injects faults are asked again here.
  auto send = [&](httpclient::Request req) {
    // Attempts run from 0 to 50, so after 51 tries the last response is returned whatever its
    // status.
    for (int attempt = 0;; ++attempt) {
      auto rsp = http->Do(req);
      if (!rsp || attempt == 50 || ((*rsp)->status_code != 503 && (*rsp)->status_code != 429)) return rsp;
      (void)httpclient::ReadAllAndClose((*rsp)->body.get());
      // The failed attempt may have consumed the body, so it goes back to its start before being
      // sent again.
      req.body->Rewind();
    }
  };
  auto start = send(httpclient::Request{
      "POST",
      *httpclient::ParseURL(testsupport::Endpoint() + "/upload/storage/v1/b/vexmor-test/o?uploadType=resumable&name=" +
                            httpclient::QueryEscape(name)),
      header,
      httpclient::BytesBody(
          nlohmann::json{{"name", name}, {"contexts", {{"custom", {{"team", {{"value", "data"}}}}}}}}.dump()),
      ctx_});
  ASSERT_TRUE(start && (*start)->status_code == 200);
  // The first request carries only the object's metadata. The server answers with a session URL in
  // Location, and the content is sent there without an Authorization header.
  const std::string session = (*start)->header.Get("Location");
  (void)httpclient::ReadAllAndClose((*start)->body.get());
  httpclient::Header range;
  // Bytes 0 to 2 of 3 are the whole of "abc", so this single request completes the upload.
  range.Set("Content-Range", "bytes 0-2/3");
  auto finish =
      send(httpclient::Request{"PUT", *httpclient::ParseURL(session), range, httpclient::BytesBody("abc"), ctx_});
  ASSERT_TRUE(finish && (*finish)->status_code == 200);
  (void)httpclient::ReadAllAndClose((*finish)->body.get());
  PutString(Obj("ctx/plain"), "x");

  const auto entries = WalkAll("/ctx/", "");
  ASSERT_EQ(entries.size(), 2u);
  // The nested form custom, team, value is flattened to team = data. ctx/obj sorts before
  // ctx/plain, so the object with contexts comes first.
  EXPECT_EQ(entries[0].Metadata, (std::map<std::string, std::string>{{"team", "data"}}));
  EXPECT_TRUE(entries[1].Metadata.empty());
}

TEST_F(GSWalkerTest, OnlyGsURIsGetAWalker) {
  // The s3 address is itself a valid URI; it is GetWalker that turns it down for its storage type.
  auto s3 = adapter_->GetWalker("", {.StorageURI = *ParseURI("s3://bucket/x")});
  ASSERT_FALSE(s3);
  EXPECT_TRUE(errors::Is(s3.error(), ErrInvalidAddress));
  EXPECT_EQ(s3.error().Message(), "expected storage type gs: invalid address");
}

}  // namespace
}  // namespace vexmor::block::gs
