#include "platform/gcs/client.h"

#include <gtest/gtest.h>

// Option records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <atomic>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/httpclient/client.h"
#include "test/gcsfake/fake_gcs.h"

namespace vexmor::gcs {
namespace {

using test::gcsfake::Shared;

constexpr std::string_view kBucket = "vexmor-test";
const Time kSignTime = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                       std::chrono::minutes(4) + std::chrono::seconds(5);

ServiceAccount FakeAccount() {
  auto account = ParseServiceAccountJSON(Shared().credentials_json);
  EXPECT_TRUE(account) << account.error().Message();
  return *account;
}

std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("client-test/{}-{}/{}", ::getpid(), n++, stem);
}

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> MakeClient(size_t chunk = 256 * 1024) {
    auto http = httpclient::NewClient({});
    return std::make_unique<Client>(ClientOptions{.Endpoint = Shared().endpoint,
                                                  .Tokens = NewServiceAccountTokenSource(FakeAccount(), http),
                                                  .Signer = FakeAccount(),
                                                  .HTTP = http,
                                                  .UploadChunkSize = chunk});
  }

  Result<ObjectAttrs> PutString(const std::string& object, const std::string& data, WriterOptions options = {},
                                size_t piece = 100000) {
    auto writer = client_->NewWriter(ctx_, std::string(kBucket), object, options);
    if (!writer) return Fail(writer.error());
    for (size_t at = 0; at < data.size(); at += piece) {
      if (Error err = (*writer)->Write(std::string_view(data).substr(at, piece))) return Fail(err);
    }
    return (*writer)->Close();
  }

  Result<std::string> Read(const std::string& object, int64_t offset = 0, int64_t length = -1,
                           const EncryptionKey& key = std::nullopt) {
    auto body = client_->NewRangeReader(ctx_, std::string(kBucket), object, offset, length, key);
    if (!body) return Fail(body.error());
    return httpclient::ReadAllAndClose(body->get());
  }

  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
  }

  Context ctx_ = context::Background();
  std::unique_ptr<Client> client_ = MakeClient();
};

TEST(SignedURL, MatchesTheIndependentOracle) {
  const ServiceAccount account = FakeAccount();
  struct Case {
    std::string method, object;
    std::vector<std::pair<std::string, std::string>> query;
  };
  const std::vector<Case> cases{
      {"GET", "data/file.csv", {}},
      {"PUT", "data/file.csv.part_00007", {}},
      // Blanks, reserved characters and UTF-8 in the name; "/" stays a separator.
      {"GET", "dir with space/a+b=c&d;e~f/ünï.txt", {}},
      {"GET", "reports/q1.csv", {{"response-content-disposition", "attachment; filename=\"a b.csv\""}}},
  };
  std::vector<std::string> ours;
  nlohmann::json requests = nlohmann::json::array();
  for (const Case& c : cases) {
    SignedURLOptions opts{.GoogleAccessID = account.ClientEmail,
                          .PrivateKeyPEM = account.PrivateKeyPEM,
                          .Method = c.method,
                          .Expires = kSignTime + std::chrono::minutes(15),
                          .QueryParameters = c.query,
                          .Scheme = "https",
                          .Hostname = "storage.googleapis.com"};
    auto url = SignedURLV4(kBucket, c.object, opts, kSignTime);
    ASSERT_TRUE(url) << url.error().Message();
    ours.push_back(*url);
    requests.push_back({{"credentials", nlohmann::json::parse(Shared().credentials_json)},
                        {"bucket", kBucket},
                        {"object", c.object},
                        {"method", c.method},
                        {"timestamp", "20260102T030405Z"},
                        {"expires", 900},
                        {"host", "storage.googleapis.com"},
                        {"scheme", "https"},
                        {"query", c.query}});
  }
  EXPECT_EQ(ours, test::gcsfake::V4Oracle(requests.dump()));
}

TEST(SignedURL, ExpiryMustBeInTheFutureAndWithinSevenDays) {
  const ServiceAccount account = FakeAccount();
  struct Case {
    std::chrono::seconds expires_in;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{std::chrono::seconds(1), true},
                                         {kMaxSignedURLExpiry, true},
                                         {kMaxSignedURLExpiry + std::chrono::seconds(1), false},
                                         {std::chrono::seconds(0), false},
                                         {std::chrono::seconds(-60), false}}) {
    SCOPED_TRACE(c.expires_in.count());
    auto url = SignedURLV4(kBucket, "o",
                           {.GoogleAccessID = account.ClientEmail,
                            .PrivateKeyPEM = account.PrivateKeyPEM,
                            .Expires = kSignTime + c.expires_in},
                           kSignTime);
    EXPECT_EQ(static_cast<bool>(url), c.ok);
    if (!url) {
      EXPECT_TRUE(errors::Is(url.error(), ErrSignedURLOptions));
    }
  }
}

TEST_F(ClientTest, TokensComeFromTheGrantAndAForeignKeyIsRefused) {
  // The fake answers 401 without a token it issued, so a 404 shows that the grant worked.
  auto missing = client_->Attrs(ctx_, std::string(kBucket), Unique("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrObjectNotExist)) << missing.error().Message();

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> foreign(EVP_RSA_gen(2048), &EVP_PKEY_free);
  ASSERT_TRUE(foreign);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), foreign.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pem = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &pem);
  ServiceAccount forged = FakeAccount();
  forged.PrivateKeyPEM.assign(pem, static_cast<size_t>(pem_size));
  auto http = httpclient::NewClient({});
  Client impostor(ClientOptions{.Endpoint = Shared().endpoint,
                                .Tokens = NewServiceAccountTokenSource(forged, http),
                                .Signer = std::nullopt,
                                .HTTP = http});
  auto refused = impostor.Attrs(ctx_, std::string(kBucket), "anything");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrTokenRequest)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("invalid_grant"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("PRIVATE KEY"), std::string::npos);

  Client anonymous(
      ClientOptions{.Endpoint = Shared().endpoint, .Tokens = NoAuth(), .Signer = std::nullopt, .HTTP = http});
  auto unauthorized = anonymous.Attrs(ctx_, std::string(kBucket), "anything");
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(errors::Is(unauthorized.error(), ErrServiceError));
  EXPECT_NE(unauthorized.error().Message().find("Error 401"), std::string::npos) << unauthorized.error().Message();
}

TEST_F(ClientTest, UploadsInOneRequestOrInChunksAndReadsRanges) {
  // Chunks are 256 KiB here: sizes around one chunk take both upload forms and the chunk edges.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024}, size_t{256 * 1024 + 1}, size_t{700 * 1000}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("obj"), data = Pattern(size);
    auto put = PutString(object, data);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(put->Size, static_cast<int64_t>(size));
    auto whole = Read(object);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_TRUE(*whole == data);
    if (size < 2) continue;
    auto middle = Read(object, 1, static_cast<int64_t>(size) - 2);
    ASSERT_TRUE(middle) << middle.error().Message();
    EXPECT_TRUE(*middle == data.substr(1, size - 2));
    auto tail = Read(object, static_cast<int64_t>(size) - 1, -1);
    ASSERT_TRUE(tail) << tail.error().Message();
    EXPECT_EQ(*tail, data.substr(size - 1));
  }
}

TEST_F(ClientTest, CustomMetadataIsStoredInEitherUploadForm) {
  const WriterOptions options{.Key = std::nullopt, .KMSKeyName = "", .Metadata = {{"k", "v"}, {"other", "x y"}}};
  for (size_t size : {size_t{0}, size_t{10}, size_t{256 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("meta"), data = Pattern(size);
    auto put = PutString(object, data, options);
    ASSERT_TRUE(put) << put.error().Message();
    auto attrs = client_->Attrs(ctx_, std::string(kBucket), object);
    ASSERT_TRUE(attrs) << attrs.error().Message();
    EXPECT_EQ(attrs->Metadata, options.Metadata);
    EXPECT_EQ(attrs->Size, static_cast<int64_t>(size));
    auto whole = Read(object);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_TRUE(*whole == data);
  }
}

TEST_F(ClientTest, AWriterDroppedBeforeCloseStoresNothing) {
  const std::string object = Unique("dropped");
  {
    auto writer = client_->NewWriter(ctx_, std::string(kBucket), object, {});
    ASSERT_TRUE(writer);
    // More than one chunk: a resumable session is open when the writer goes.
    ASSERT_FALSE((*writer)->Write(Pattern(600 * 1024)));
  }
  auto attrs = client_->Attrs(ctx_, std::string(kBucket), object);
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(errors::Is(attrs.error(), ErrObjectNotExist));
}

TEST_F(ClientTest, ConditionalUploadsStoreOnlyOverTheGenerationNamed) {
  // Both upload forms: one request below the chunk size, a resumable session above it.
  for (size_t size : {size_t{10}, size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string object = Unique("cond");
    WriterOptions absent;
    absent.IfGenerationMatch = 0;
    auto first = PutString(object, Pattern(size), absent);
    ASSERT_TRUE(first) << first.error().Message();
    auto again = PutString(object, "other", absent);
    ASSERT_FALSE(again);
    EXPECT_TRUE(errors::Is(again.error(), ErrPreconditionFailed)) << again.error().Message();
    EXPECT_TRUE(errors::Is(again.error(), ErrServiceError));
    EXPECT_TRUE(*Read(object) == Pattern(size));
  }
}

TEST_F(ClientTest, ListsPageByPageWithPrefixDelimiterAndStartOffset) {
  const std::string base = Unique("list") + "/";
  for (const char* name : {"a/1", "a/2", "b", "c/x", "c/y", "d"}) ASSERT_TRUE(PutString(base + name, name));
  auto collect = [&](ListQuery query) {
    query.PageSize = 2;
    std::set<std::string> seen;
    auto it = client_->List(ctx_, std::string(kBucket), query);
    for (;;) {
      auto next = it->Next();
      EXPECT_TRUE(next) << next.error().Message();
      if (!next || !*next) break;
      seen.insert((*next)->Prefix.empty() ? (*next)->Name.substr(base.size())
                                          : "prefix:" + (*next)->Prefix.substr(base.size()));
    }
    return seen;
  };
  EXPECT_EQ(collect({.Prefix = base, .Delimiter = "/"}), (std::set<std::string>{"b", "d", "prefix:a/", "prefix:c/"}));
  EXPECT_EQ(collect({.Prefix = base, .StartOffset = base + "b"}), (std::set<std::string>{"b", "c/x", "c/y", "d"}));
  EXPECT_EQ(collect({.Prefix = base + "c/"}), (std::set<std::string>{"c/x", "c/y"}));
}

TEST_F(ClientTest, ComposeTakesOneToThirtyTwoSources) {
  const std::string base = Unique("compose");
  std::vector<std::string> sources;
  std::string expected;
  for (int i = 0; i < 33; ++i) {
    sources.push_back(fmt::format("{}/{:02d}", base, i));
    ASSERT_TRUE(PutString(sources.back(), std::to_string(i)));
    expected += std::to_string(i);
  }
  auto too_many = client_->Compose(ctx_, std::string(kBucket), base + "/all", sources, {});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(errors::Is(too_many.error(), ErrServiceError));
  EXPECT_NE(too_many.error().Message().find("exceeds the maximum (32)"), std::string::npos);
  auto none = client_->Compose(ctx_, std::string(kBucket), base + "/none", {}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoComposeSources));

  sources.pop_back();
  expected.resize(expected.size() - 2);
  auto composed = client_->Compose(ctx_, std::string(kBucket), base + "/all", sources, {});
  ASSERT_TRUE(composed) << composed.error().Message();
  EXPECT_TRUE(composed->MD5.empty());  // composed objects carry no MD5
  EXPECT_EQ(Read(base + "/all").value_or("?"), expected);
}

TEST_F(ClientTest, CustomerKeysTravelWithEveryRequestThatNeedsThem) {
  const std::string object = Unique("csek"), key(32, 'k');
  auto put = PutString(object, "secret bytes", {.Key = key, .KMSKeyName = "", .IfGenerationMatch = {}});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_FALSE(put->CustomerKeySHA256.empty());
  auto without = Read(object);
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().Message().find("customer-supplied encryption key"), std::string::npos);
  EXPECT_EQ(Read(object, 0, -1, key).value_or("?"), "secret bytes");

  auto copied = client_->Copy(ctx_, std::string(kBucket), object, key, std::string(kBucket), object + ".plain", {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(copied->CustomerKeySHA256.empty());
  EXPECT_EQ(Read(object + ".plain").value_or("?"), "secret bytes");

  auto short_key = client_->NewWriter(ctx_, std::string(kBucket), object,
                                      {.Key = std::string(31, 'k'), .KMSKeyName = "", .IfGenerationMatch = {}});
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(errors::Is(short_key.error(), ErrInvalidEncryptionKey));
  auto short_read = client_->NewRangeReader(ctx_, std::string(kBucket), object, 0, -1, std::string(33, 'k'));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(errors::Is(short_read.error(), ErrInvalidEncryptionKey));
}

TEST_F(ClientTest, LargeCopiesTakeSeveralRewriteCalls) {
  // The fake finishes copies of more than 1 MiB only on a second call with its rewrite token.
  const std::string object = Unique("big"), data = Pattern(1536 * 1024);
  ASSERT_TRUE(PutString(object, data, {}, 1 << 20));
  auto copied =
      client_->Copy(ctx_, std::string(kBucket), object, std::nullopt, std::string(kBucket), object + ".copy", {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->Size, static_cast<int64_t>(data.size()));
  auto back = Read(object + ".copy");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace vexmor::gcs
