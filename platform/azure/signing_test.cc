/*
 * Checks the request and SAS signatures against a separate Python implementation, so that a
 * mistake in the canonical text is not simply repeated in the expected value. Each test gathers
 * its cases as JSON, runs Oracle once and compares line i of the output with case i, so both sides
 * must keep the same order. The remaining tests cover refused keys and time formats without the
 * oracle.
 */
#include <stdio.h>

#include <gtest/gtest.h>

// Signature values are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/azure/sas.h"
#include "platform/azure/sharedkey.h"

namespace vexmor::azure {
namespace {

// Any base64 key will do: the oracle and the signer both decode it.
constexpr const char* kKey = "c2VjcmV0LWtleS1mb3ItdGhlLW9yYWNsZS10ZXN0LW9ubHk=";

// Reads the fields as UTC: midnight of the date plus the time of day.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} +
         std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

// Runs the Python oracle on the cases and returns one signature per case.
std::vector<std::string> Oracle(const nlohmann::json& cases) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const auto input = std::filesystem::temp_directory_path() / ("azure-oracle-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the whole input is on disk
  // before Python starts.
  std::ofstream(input) << cases.dump();
  // The cases go in through a file because popen with "r" gives a pipe for the output only.
  const std::string cmd = std::string("/usr/bin/python3 ") + VEXMOR_AZURE_ORACLE + " < " + input.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  // An empty result makes the caller's size assertion fail.
  if (pipe == nullptr) return out;
  char line[512];
  // A line longer than 511 characters would be split into several entries; a base64 HMAC-SHA256
  // signature has 44.
  while (::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  ::pclose(pipe);
  std::filesystem::remove(input);
  return out;
}

TEST(SharedKey, SignaturesMatchTheIndependentOracle) {
  auto cred = SharedKeyCredential::New("acct", kKey);
  ASSERT_TRUE(cred);
  // Each request exercises a different rule of the string-to-sign. The first path already begins
  // with the account, and the last one is empty and must be signed as "/".
  const std::vector<SharedKeyRequest> requests{
      // a plain read, path style (the account in the path as well)
      {"GET",
       "/acct/container/a%20b",
       {},
       {{"x-ms-date", "Mon, 02 Jan 2006 15:04:05 GMT"}, {"x-ms-version", "2021-12-02"}}},
      // a stage with query parameters out of order, a range and a zero length
      {"PUT",
       "/container/blob",
       {{"comp", "block"}, {"blockid", "AAAA+/=="}},
       {{"Content-Length", "0"}, {"Range", "bytes=0-9"}, {"X-MS-Date", "d"}, {"x-ms-version", "v"}}},
      // repeated query names and headers, folded and sorted; a content type and length
      {"PUT",
       "/c/b",
       {{"B", "2"}, {"a", "z"}, {"b", "1"}},
       {{"Content-Type", "text/plain"},
        {"Content-Length", "11"},
        {"x-ms-meta-k", " v1 "},
        {"x-ms-meta-k", "v2"},
        {"x-ms-blob-type", "BlockBlob"},
        {"x-ms-date", "d"}}},
      // the service root
      {"GET", "", {{"comp", "list"}}, {{"x-ms-date", "d"}}},
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& r : requests) {
    // Query and headers turn into arrays of name and value pairs, not objects, so repeated names
    // and their order reach the oracle intact.
    cases.push_back({{"kind", "sharedkey"},
                     {"key", kKey},
                     {"account", "acct"},
                     {"method", r.method},
                     {"path", r.path},
                     {"query", r.query},
                     {"headers", r.headers}});
  }
  const auto want = Oracle(cases);
  // Must stop the test on a mismatch, since the loop below indexes want by request.
  ASSERT_EQ(want.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(SharedKeyAuthorization(requests[i], *cred), "SharedKey acct:" + want[i]) << i;
  }
}

TEST(SAS, ServiceAndDelegationSignaturesMatchTheIndependentOracle) {
  auto cred = SharedKeyCredential::New("acct", kKey);
  ASSERT_TRUE(cred);
  // The delegation key's value is the account key again, so service and delegation signatures
  // differ only through the text that is signed.
  const UserDelegationKey key{"oid-1",      "tid-2", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "b",
                              "2021-12-02", kKey};
  // The first entry leaves the optional fields out and the second sets them, which covers both the
  // "b" and the "bs" resource.
  std::vector<BlobSignatureValues> values{
      {.ExpiryTime = At(2024, 1, 1, 12, 0, 0), .Permissions = "r", .ContainerName = "c", .BlobName = "dir/a b.txt"},
      {.ExpiryTime = At(2024, 1, 1, 12, 0, 0),
       .SnapshotTime = "2024-01-01T00:00:00.0000000Z",
       .Permissions = "raw",
       .ContainerName = "c",
       .BlobName = "x",
       .ContentDisposition = "attachment; filename=q1.csv"},
  };
  nlohmann::json cases = nlohmann::json::array();
  // The service cases come first, then the delegated ones, so entry i has its service signature at
  // want[i] and its delegated one at want[values.size() + i].
  for (bool delegated : {false, true}) {
    for (const auto& v : values) {
      nlohmann::json jv{{"permissions", v.Permissions}, {"expiry", ISO8601Seconds(v.ExpiryTime)},
                        {"container", v.ContainerName}, {"blob", v.BlobName},
                        {"protocol", v.Protocol},       {"version", kServiceVersion},
                        {"rscd", v.ContentDisposition}};
      // The key is left out when there is no snapshot, just as the query omits the parameter.
      if (v.SnapshotTime) jv["snapshot"] = *v.SnapshotTime;
      nlohmann::json c{{"kind", "sas"}, {"key", kKey}, {"account", "acct"}, {"values", jv}};
      if (delegated) {
        c["delegation"] = {{"oid", key.SignedOID},       {"tid", key.SignedTID},         {"start", key.SignedStart},
                           {"expiry", key.SignedExpiry}, {"service", key.SignedService}, {"version", key.SignedVersion},
                           {"value", key.Value}};
      }
      cases.push_back(c);
    }
  }
  const auto want = Oracle(cases);
  // Two kinds of signature for two sets of values.
  ASSERT_EQ(want.size(), 4u);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto service = SignWithSharedKey(values[i], *cred);
    // Reading the last pair also checks that "sig" closes the list.
    EXPECT_EQ(service.params.back(), (std::pair<std::string, std::string>{"sig", want[i]}));
    auto delegated = SignWithUserDelegation(values[i], "acct", key);
    ASSERT_TRUE(delegated);
    EXPECT_EQ(delegated->params.back().second, want[values.size() + i]);
    EXPECT_EQ(delegated->SignedKeyExpiry, key.SignedExpiry);
  }
  // Query values are escaped as query components; names stay.
  const auto encoded = SignWithSharedKey(values[1], *cred).Encode();
  // The colons of the expiry appear as %3A, and the order of the leading parameters is fixed by
  // the comparison.
  EXPECT_TRUE(encoded.starts_with("sv=2021-12-02&spr=https&se=2024-01-01T12%3A00%3A00Z&sp=raw&sr=bs&snapshot="))
      << encoded;
  // Searching from "&rscd=" through "&sig=" shows that nothing stands between the content
  // disposition and the signature. The space becomes "+".
  EXPECT_NE(encoded.find("&rscd=attachment%3B+filename%3Dq1.csv&sig="), std::string::npos) << encoded;
}

TEST(SharedKey, KeysThatAreNotBase64AreRefused) {
  // One case each for an empty key, characters outside the alphabet, and a length that is not a
  // multiple of four.
  for (const char* bad : {"", "not base64!", "abc"}) {
    auto cred = SharedKeyCredential::New("acct", bad);
    ASSERT_FALSE(cred) << bad;
    EXPECT_EQ(cred.error().Message(), "decode account key: not standard base64 text");
  }
}

TEST(SharedKey, TimeForms) {
  EXPECT_EQ(HTTPDate(At(2006, 1, 2, 15, 4, 5)), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The 999 milliseconds must be cut off, not rounded up to :06.
  EXPECT_EQ(ISO8601Seconds(At(2006, 1, 2, 15, 4, 5) + std::chrono::milliseconds(999)), "2006-01-02T15:04:05Z");
}

}  // namespace
}  // namespace vexmor::azure
