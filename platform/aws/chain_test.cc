/*
 * Exercises the credential chain against loopback servers, temporary files, a map in place of the
 * environment and a manual clock, so the host's own AWS setup plays no part. The fixture's Options
 * ties these together, and a test fills the map before it loads. The fixture's Retrieve loads and
 * asks in one step, which hides the stage that failed; tests that care about the stage, or that
 * ask one provider repeatedly, call LoadCredentials themselves. The last test leaves the chain
 * aside and drives the cache with a source that counts its calls.
 */
#include "platform/aws/chain.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/aws/providers.h"
#include "platform/aws/sts.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/sigv4_oracle.h"
#include "test/support/frozen_peer.h"

namespace vexmor::aws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

constexpr const char* kExpiration = "2023-11-14T23:13:20Z";  // the manual clock's start plus an hour

// The session token is derived from the key id, ASIAROLE giving TOKEN-ASIAROLE, so a test can tell
// that both came from the same answer.
std::string STSAnswer(const std::string& action, const std::string& key, const std::string& secret) {
  return fmt::format(
      "<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result><Credentials>"
      "<AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey><SessionToken>TOKEN-{1}</SessionToken>"
      "<Expiration>{3}</Expiration></Credentials></{0}Result></{0}Response>",
      action, key, secret, kExpiration);
}

// Serves for the container endpoint and for instance metadata alike; both canned answers share the
// one expiry time.
std::string MetadataAnswer(const std::string& key, const std::string& secret) {
  return nlohmann::json{{"Code", "Success"},
                        {"AccessKeyId", key},
                        {"SecretAccessKey", secret},
                        {"Token", "TOKEN-" + key},
                        {"Expiration", kExpiration}}
      .dump();
}

// The form fields of a recorded STS call.
std::map<std::string, std::string> Form(const RecordedRequest& req) {
  std::map<std::string, std::string> out;
  std::string_view body = req.body;
  while (!body.empty()) {
    auto amp = body.find('&');
    // With no "&" left, amp is npos, so the pair is the whole rest and the next line empties the
    // body, which ends the loop.
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string value(pair.substr(eq + 1)), decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      // Decodes percent escapes, "arn%3Aaws" giving "arn:aws". A "+" stays a "+", so a space sent
      // that way would show up in a comparison.
      if (value[i] == '%' && i + 2 < value.size()) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    out[std::string(pair.substr(0, eq))] = decoded;
  }
  return out;
}

// Gives a test its own directory, environment map, clock and STS server, so nothing carries over
// from one test to the next.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    std::string tmpl = (fs::temp_directory_path() / "awschain-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, hence the writable string rather than a
    // constant.
    dir_ = ::mkdtemp(tmpl.data());
    // Disabled from the start, so a test whose intended source is passed over gets a plain error
    // instead of a call to the real metadata address. Tests of that service erase the entry.
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  ~ChainTest() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the path is returned.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // The lookup captures the fixture and reads env_ when it is called, so changes made after
  // Options() but before loading still count. HOME is not in the map, so no files from a home
  // directory are considered. The region is the one the signature check expects.
  ChainOptions Options() {
    return {.Static = {},
            .Profile = "",
            .CredentialsFile = "",
            .Region = "eu-west-1",
            .WebIdentitySessionDuration = {},
            .ExpiryWindow = {},
            .ExpiryWindowJitterFraction = 0,
            .HTTP = nullptr,
            .Env = [this](const std::string& n) { return env_.contains(n) ? env_.at(n) : std::string(); },
            .Clock = clock_};
  }
  // Builds a new provider, and with it an empty cache, on each call, so a second call asks the
  // source again.
  Result<ExpiringCredentials> Retrieve(const ChainOptions& o) {
    auto provider = LoadCredentials(o);
    if (!provider) return Fail(provider.error());
    return (*provider)->Retrieve(context::Background());
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  // Stands still until a test moves it, which makes renewal times exact.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  RecordingServer sts_;
};

// Covers the merge of the two files as well: the role comes from the config file, the keys that
// sign for it from the credentials file.
TEST_F(ChainTest, ProfileRoleIsAssumedWithTheSourceProfileSignedAsSigV4) {
  sts_.Respond(
      {.status = 200, .reason = "OK", .headers = {}, .body = STSAnswer("AssumeRole", "ASIAROLE", "role-secret")});
  // Sends the chain's STS calls to the loopback server instead of the region's endpoint.
  env_["AWS_ENDPOINT_URL_STS"] = sts_.URL();
  env_["AWS_CONFIG_FILE"] = Write("config",
                                  "[profile deploy]\nrole_arn = arn:aws:iam::123:role/deploy\nsource_profile = base\n"
                                  "external_id = ext-1\nrole_session_name = sess\nduration_seconds = 900\n");
  auto o = Options();
  o.Profile = "deploy";
  // The config file writes "[profile deploy]" where this one writes plain "[base]". The "/" and
  // "+" in the secret have to survive parsing unchanged, or the signature check at the end fails.
  o.CredentialsFile =
      Write("credentials", "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base/secret+1\n");
  auto creds = Retrieve(o);
  ASSERT_TRUE(creds) << creds.error().Message();
  // These are the role's keys from the STS answer, not the base profile's keys that signed the
  // request.
  EXPECT_EQ(creds->Keys.AccessKeyID, "ASIAROLE");
  EXPECT_EQ(creds->Keys.SessionToken, "TOKEN-ASIAROLE");
  EXPECT_TRUE(creds->CanExpire);
  // Options sets no expiry window, so the time from the answer comes through unshifted.
  EXPECT_EQ(creds->Expires, *text::ParseRFC3339(kExpiration));

  auto reqs = sts_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  auto form = Form(reqs[0]);
  EXPECT_EQ(form["Action"], "AssumeRole");
  EXPECT_EQ(form["RoleArn"], "arn:aws:iam::123:role/deploy");
  EXPECT_EQ(form["RoleSessionName"], "sess");
  EXPECT_EQ(form["ExternalId"], "ext-1");
  EXPECT_EQ(form["DurationSeconds"], "900");
  // Recomputes the signature with the source profile's keys, the region and the service name
  // "sts", so a request signed with other keys would not pass.
  EXPECT_EQ(test::httptest::CheckSigV4(reqs[0], {"AKIDBASE", "base/secret+1", "eu-west-1", "sts"}), "ok");
}

// Follows one provider through first use, a cached answer and a renewal, counting the requests at
// the server.
TEST_F(ChainTest, WebIdentityCredentialsAreRenewedTheWindowBeforeTheyExpire) {
  sts_.Respond({.status = 200,
                .reason = "OK",
                .headers = {},
                .body = STSAnswer("AssumeRoleWithWebIdentity", "ASIAWEB", "web-secret")});
  // The general variable is used here, which shows that STS falls back to it when its own is
  // unset.
  env_["AWS_ENDPOINT_URL"] = sts_.URL();
  // The file ends with a newline, and the form check below expects the token without it.
  env_["AWS_WEB_IDENTITY_TOKEN_FILE"] = Write("token", "eyJ.identity.token\n");
  env_["AWS_ROLE_ARN"] = "arn:aws:iam::123:role/web";
  env_["AWS_ROLE_SESSION_NAME"] = "pod-1";
  // An empty key id counts as unset, so the environment's keys are passed over and the web
  // identity is reached.
  env_["AWS_ACCESS_KEY_ID"] = "";
  auto o = Options();
  // Twenty minutes should arrive at STS as "1200" seconds.
  o.WebIdentitySessionDuration = 20min;
  o.ExpiryWindow = 5min;
  auto provider = LoadCredentials(o);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto first = (*provider)->Retrieve(context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Keys.SecretAccessKey, "web-secret");
  // With no jitter the cache moves the expiry forward by exactly the window: 23:13:20 less five
  // minutes is 23:08:20.
  EXPECT_EQ(first->Expires, *text::ParseRFC3339(kExpiration) - 5min) << "recorded the window early";

  auto reqs = sts_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization")) << "the token is the proof";
  auto form = Form(reqs[0]);
  EXPECT_EQ(form["Action"], "AssumeRoleWithWebIdentity");
  EXPECT_EQ(form["WebIdentityToken"], "eyJ.identity.token");
  EXPECT_EQ(form["RoleSessionName"], "pod-1");
  EXPECT_EQ(form["DurationSeconds"], "1200");

  // One second before the shifted expiry, at 23:08:19, the cached keys still serve.
  clock_->Set(*text::ParseRFC3339(kExpiration) - 5min - 1s);
  ASSERT_TRUE((*provider)->Retrieve(context::Background()));
  EXPECT_EQ(sts_.Requests().size(), 1u) << "still valid: cached";
  // At 23:08:20 itself they do not, so the limit is exclusive. The server repeats the same answer,
  // which is why the request count is what shows the renewal.
  clock_->Set(*text::ParseRFC3339(kExpiration) - 5min);
  ASSERT_TRUE((*provider)->Retrieve(context::Background()));
  EXPECT_EQ(sts_.Requests().size(), 2u) << "renewed at the window";
}

// Both parts go through the chain's last step, which tries the container endpoint first and then
// instance metadata.
TEST_F(ChainTest, ContainerAndInstanceMetadataEndpoints) {
  RecordingServer container;
  container.Respond({.status = 200, .reason = "OK", .headers = {}, .body = MetadataAnswer("ASIACONT", "cont-secret")});
  // Plain http is accepted here because the recording server is on a loopback address.
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.URL() + "/v2/credentials/abc";
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = Write("auth", "container-auth\n");
  // Metadata is still disabled at this point; that does not matter, as the container endpoint is
  // tried before the flag is read.
  auto creds = Retrieve(Options());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Keys.AccessKeyID, "ASIACONT");
  ASSERT_EQ(container.Requests().size(), 1u);
  EXPECT_EQ(container.Requests()[0].target, "/v2/credentials/abc");
  // The token comes from the file without its trailing newline and is sent as the bare header
  // value, with no scheme in front.
  EXPECT_EQ(container.Requests()[0].Header("Authorization"), "container-auth");

  // The container address has to go, or it would win again, and the disabling flag has to go for
  // the chain to reach instance metadata.
  env_.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  env_.erase("AWS_EC2_METADATA_DISABLED");
  RecordingServer imds;
  // Plays the service's session protocol: a PUT yields a session token, one GET names the role and
  // a second GET fetches that role's keys. The PUT is matched first because it cannot carry the
  // token yet; anything else without the token gets a 401.
  imds.SetHandler([](const RecordedRequest& r) -> CannedResponse {
    if (r.method == "PUT" && r.target == "/latest/api/token") return {200, "OK", {}, "imds-session"};
    if (r.Header("X-Aws-Ec2-Metadata-Token") != "imds-session") return {401, "Unauthorized", {}, ""};
    // The trailing newline has to be removed before the name goes into the next path, or that
    // request ends in the 404.
    if (r.target == "/latest/meta-data/iam/security-credentials/") return {200, "OK", {}, "web-role\n"};
    if (r.target == "/latest/meta-data/iam/security-credentials/web-role") {
      return {200, "OK", {}, MetadataAnswer("ASIAIMDS", "imds-secret")};
    }
    return {404, "Not Found", {}, ""};
  });
  env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.URL();
  creds = Retrieve(Options());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->Keys.AccessKeyID, "ASIAIMDS");
  // The first request is the PUT for the session token, which asks for a lifetime of 21600
  // seconds, or six hours.
  EXPECT_EQ(imds.Requests()[0].Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "21600");
}

// Every source fails with an error that names it, when its endpoint is absent or answers badly, and
// no error text holds a secret.
TEST_F(ChainTest, SourcesThatAreAbsentOrAnswerBadlyFailClearly) {
  RecordingServer peer;
  // The server is gone once the lambda returns, which leaves an address where nothing listens.
  const std::string closed = [] {
    RecordingServer gone;
    return gone.URL();
  }();
  struct Case {
    std::string name;
    // Laid over the base environment that the loop builds, so a case lists just what differs from
    // it.
    std::map<std::string, std::string> env;
    CannedResponse answer;
    std::string want;  // in the error text
    // True for mistakes that the chain finds while it chooses a source; the others surface when
    // credentials are first asked for.
    bool fails_at_load = false;
  };
  // One file for all cases: two profiles that point at each other, a role with no source, and a
  // role whose source holds keys. AWS_PROFILE picks the one to use.
  const std::string config = Write("config",
                                   "[profile loop-a]\nrole_arn = arn:r\nsource_profile = loop-b\n"
                                   "[profile loop-b]\nrole_arn = arn:r\nsource_profile = loop-a\n"
                                   "[profile orphan]\nrole_arn = arn:r\n"
                                   "[profile keyed]\naws_access_key_id = AKIDK\naws_secret_access_key = keyed-secret\n"
                                   "[profile role]\nrole_arn = arn:r\nsource_profile = keyed\n");
  // An empty answer marks the cases in which no server is expected to be asked. An empty value for
  // the disabling flag differs from "true" and so turns instance metadata on.
  const std::vector<Case> cases = {
      {"sts refuses",
       {{"AWS_PROFILE", "role"}},
       {403,
        "Forbidden",
        {},
        "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
        "<RequestId>r-1</RequestId></ErrorResponse>"},
       "api error AccessDenied: not allowed"},
      {"sts answers no credentials",
       {{"AWS_PROFILE", "role"}},
       {200, "OK", {}, "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>"},
       "answer holds no credentials"},
      {"sts answers garbage", {{"AWS_PROFILE", "role"}}, {200, "OK", {}, "{}"}, "answer is not an STS document"},
      {"sts absent",
       {{"AWS_PROFILE", "role"}, {"AWS_ENDPOINT_URL_STS", closed}},
       {},
       "operation error STS: AssumeRole"},
      {"container answers garbage",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", peer.URL()}},
       {200, "OK", {}, "[1"},
       "container credentials from"},
      {"container answers no secret",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", peer.URL()}},
       {200, "OK", {}, R"({"AccessKeyId":"AKIDX"})"},
       "no access key id or secret access key"},
      {"container absent", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", closed}}, {}, "container credentials from"},
      {"container over plain http elsewhere",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}},
       {},
       "must use https",
       true},
      {"metadata reports failure",
       {{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", peer.URL()}},
       {200, "OK", {}, R"({"Code":"Expired"})"},
       "answer reports Expired"},
      {"metadata absent",
       {{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", closed}},
       {},
       "instance metadata credentials from"},
      {"metadata disabled", {}, {}, "no AWS credentials found"},
      {"web identity without token file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir_ / "none").string()}, {"AWS_ROLE_ARN", "arn:r"}},
       {},
       "failed to read web identity token file"},
      {"missing profile", {{"AWS_PROFILE", "nope"}}, {}, "failed to get shared config profile, nope", true},
      {"role without source", {{"AWS_PROFILE", "orphan"}}, {}, "role_arn needs source_profile", true},
      {"profiles that loop", {{"AWS_PROFILE", "loop-a"}}, {}, "loops or is too long", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers get the case's answer, since a case decides through its environment which of
    // them is reached.
    peer.Respond(c.answer);
    sts_.Respond(c.answer);
    // Replaced whole, so nothing from the previous case remains. The fixture's flag is set again
    // here, because the assignment drops it too.
    env_ = {{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_CONFIG_FILE", config}, {"AWS_ENDPOINT_URL_STS", sts_.URL()}};
    for (const auto& [k, v] : c.env) env_[k] = v;
    // Loaded directly rather than through the fixture's Retrieve, so that the stage of the failure
    // can be checked against fails_at_load.
    auto provider = LoadCredentials(Options());
    Error err;
    if (provider) {
      EXPECT_FALSE(c.fails_at_load);
      auto creds = (*provider)->Retrieve(context::Background());
      ASSERT_FALSE(creds);
      err = creds.error();
    } else {
      EXPECT_TRUE(c.fails_at_load) << provider.error().Message();
      err = provider.error();
    }
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // "keyed-secret" is the secret in the config file, used to sign in the cases with the "role"
    // profile.
    EXPECT_EQ(err.Message().find("keyed-secret"), std::string::npos) << err.Message();
  }
}

TEST_F(ChainTest, OrderOfSources) {
  // Both profiles are present in each case, so "default" winning in the last one means that
  // nothing ahead of it applied.
  const std::string creds_file = Write("credentials",
                                       "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = d\n"
                                       "[named]\naws_access_key_id = AKIDNAMED\naws_secret_access_key = n\n");
  struct Case {
    std::string name;
    Credentials static_keys;
    std::string profile;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Going down the table the winning source is taken away, so the next in line shows. Key ids
  // differ by source, and the id returned tells which one was used.
  const std::vector<Case> cases = {
      {"settings first", {"AKIDSTATIC", "s", ""}, "named", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "AKIDSTATIC"},
      {"named profile before the environment", {}, "named", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "AKIDNAMED"},
      {"AWS_PROFILE names one", {}, "", {{"AWS_PROFILE", "named"}, {"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "AKIDNAMED"},
      {"environment before the default profile", {}, "", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "AKIDENV"},
      {"default profile last", {}, "", {}, "AKIDDEFAULT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = {{"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_SHARED_CREDENTIALS_FILE", creds_file}};
    for (const auto& [k, v] : c.env) env_[k] = v;
    // The environment's keys count just as a pair, so a case that sets the id gets a secret as
    // well.
    if (env_.contains("AWS_ACCESS_KEY_ID")) env_["AWS_SECRET_ACCESS_KEY"] = "e";
    auto o = Options();
    o.Static = c.static_keys;
    o.Profile = c.profile;
    auto creds = Retrieve(o);
    ASSERT_TRUE(creds) << creds.error().Message();
    EXPECT_EQ(creds->Keys.AccessKeyID, c.want);
    // The sources compared here hold fixed keys, which carry no expiry.
    EXPECT_FALSE(creds->CanExpire);
  }
}

// A metadata endpoint that takes connections and never answers costs one time-out per outage, not
// one per request: the failure is remembered, and the source asked again only after a back-off.
TEST_F(ChainTest, AHangingMetadataEndpointCostsOneWaitPerBackOff) {
  vexmor::testing::FrozenPeer frozen;
  env_.erase("AWS_EC2_METADATA_DISABLED");
  env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://" + frozen.HostPort();
  ChainOptions o = Options();
  // The chain hands this client to the metadata provider, so its short time-out limits how long
  // the frozen peer can hold up a call.
  o.HTTP = httpclient::NewClient({.timeout = 300ms});
  auto provider = LoadCredentials(o);
  ASSERT_TRUE(provider) << provider.error().Message();

  auto start = std::chrono::steady_clock::now();
  // Twenty waits of 300 ms would take six seconds. The bound of four lies below that and leaves a
  // slow machine room for the one real wait.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE((*provider)->Retrieve(context::Background())) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "one time-out, not twenty (six seconds)";
  EXPECT_EQ(frozen.Accepted(), 1);

  // After the back-off the source is asked once more, and left alone for longer.
  clock_->Advance(6s);
  // Back-off runs on the manual clock: six seconds are enough to end the first one, so this call
  // makes the second connection.
  EXPECT_FALSE((*provider)->Retrieve(context::Background()));
  EXPECT_EQ(frozen.Accepted(), 2);
  clock_->Advance(6s);
  EXPECT_FALSE((*provider)->Retrieve(context::Background()));
  // Six more seconds do not end the second back-off; the further six below bring it to twelve,
  // which do.
  EXPECT_EQ(frozen.Accepted(), 2) << "the second back-off is longer";
  clock_->Advance(6s);

  // A caller whose own deadline ended the wait says nothing of the source: the next one asks.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
  // The third connection: the caller's 50 ms run out before the client's 300 ms, and that must not
  // start a new back-off.
  EXPECT_FALSE((*provider)->Retrieve(ctx));
  cancel();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*provider)->Retrieve(context::Background()));
  // A remembered failure would return at once, so a wait near the full 300 ms shows a real
  // attempt. The limit of 250 ms leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "asked the source again";
  // The four are the first failure, the retry after the back-off, the caller with the short
  // deadline and this last one.
  EXPECT_EQ(frozen.Accepted(), 4);
}

// Credentials are renewed the expiry window, plus up to its jitter share, before they expire.
TEST(CredentialsCache, RenewsWithinTheWindowAndItsJitter) {
  // Hands out whatever expiry the test has set and counts how often the cache turns to it.
  struct Counting final : CredentialsProvider {
    Time expires;
    int calls = 0;
    Result<ExpiringCredentials> Retrieve(const Context&) override {
      ++calls;
      return ExpiringCredentials{.Keys = {"K", "S", "T"}, .CanExpire = true, .Expires = expires};
    }
  };
  auto clock = std::make_shared<clock::ManualClock>();
  auto source = std::make_shared<Counting>();
  source->expires = clock->Now() + 1h;
  // The jitter adds up to half of the ten minutes, so renewal falls 10 to 15 minutes before
  // expiry, which is 45 to 50 minutes after the start.
  auto cache = NewCredentialsCache(source, {.ExpiryWindow = 10min, .ExpiryWindowJitterFraction = 0.5, .Clock = clock});
  ASSERT_TRUE(cache->Retrieve(context::Background()));
  // Served from the cache, as the count of one shows; the expiry it reports already includes the
  // window and the random share.
  auto renewed_at = cache->Retrieve(context::Background())->Expires;
  EXPECT_EQ(source->calls, 1);
  EXPECT_LE(renewed_at, source->expires - 10min);
  EXPECT_GE(renewed_at, source->expires - 15min);
  // Minute 44 lies before the earliest possible renewal at 45, so the result does not depend on
  // the random draw.
  clock->Advance(44min);
  ASSERT_TRUE(cache->Retrieve(context::Background()));
  EXPECT_EQ(source->calls, 1) << "44 minutes in, still outside the window";
  // Minute 55 lies past the latest possible renewal at 50, so again the draw does not matter.
  clock->Advance(11min);
  // Gives the renewed keys a full hour from the present time, as a real source would.
  source->expires = clock->Now() + 1h;
  ASSERT_TRUE(cache->Retrieve(context::Background()));
  EXPECT_EQ(source->calls, 2) << "55 minutes in, inside the window";
}

}  // namespace
}  // namespace vexmor::aws
