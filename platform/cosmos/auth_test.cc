/*
 * Checks date formatting, the signed text, key refusal and the final header value, first against
 * fixed strings and then against a Python script that computes the same values separately. The
 * comparison writes its cases to a temporary file, runs the script on it and matches the output
 * line by line, so the order of the cases must be kept.
 */
#include "platform/cosmos/auth.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace vexmor::cosmos {
namespace {

// Takes the parts as UTC, which is what FormatDate prints; the machine's time zone plays no part.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} +
         std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

// The example of the service's REST documentation.
const std::string kDocKey = "dsZQi3KtZmCv1ljt3VNWNm7sQUF1y5rJfC6kv5JiwvW0EndXdDku/dkKBp8/ufDToSxLzR4y+O/0H/t4bQtVNw==";

TEST(CosmosAuth, PublishedExample) {
  const std::string date = FormatDate(At(2017, 4, 27, 0, 51, 12));
  EXPECT_EQ(date, "Thu, 27 Apr 2017 00:51:12 GMT");
  EXPECT_EQ(StringToSign("GET", "dbs", "dbs/ToDoList", date),
            "get\ndbs\ndbs/ToDoList\nthu, 27 apr 2017 00:51:12 gmt\n\n");
  auto cred = KeyCredential::New(kDocKey);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Authorization("GET", "dbs", "dbs/ToDoList", date),
            "type%3Dmaster%26ver%3D1.0%26sig%3Dc09PEVJrgp2uQRkr934kFbTqhByc7TVr3OHyqlu%2Bc%2Bc%3D");
}

TEST(CosmosAuth, DatesKeepTheirFixedWidth) {
  // Single-digit day, hour, minute and second show the zero padding, and Sunday is the first entry
  // of the day table. The next date uses the last month entry.
  EXPECT_EQ(FormatDate(At(2026, 1, 4, 3, 5, 9)), "Sun, 04 Jan 2026 03:05:09 GMT");
  EXPECT_EQ(FormatDate(At(1999, 12, 31, 23, 59, 59)), "Fri, 31 Dec 1999 23:59:59 GMT");
}

TEST(CosmosAuth, RefusesKeysThatAreNotBase64WithoutQuotingThem) {
  for (const std::string key : {"", "not base64!", "abc", "===="}) {
    auto cred = KeyCredential::New(key);
    ASSERT_FALSE(cred) << key;
    // An empty string is found in every message at position 0, so the check makes sense only for
    // non-empty keys.
    if (!key.empty()) {
      EXPECT_EQ(cred.error().Message().find(key), std::string::npos);
    }
  }
}

// Every request form the driver signs, against the independent Python oracle.
TEST(CosmosAuth, AgreesWithIndependentOracle) {
  struct Case {
    std::string key, verb, type, link;
    Time time;
  };
  const std::string emulator =
      "C2y6yDjf5/R+ob0N8A7Cgv30VRDJIWEHLM+4QDU5DE2nQ9nDuVTqobD4b8mGGyPMbIZnqyMsEcaGQy67XIM/Jw==";
  // The cases vary what the signature treats specially: an empty link, a verb already in lower
  // case, links with capitals, spaces and "=" padding, a short key and a leap day.
  const std::vector<Case> cases = {
      {kDocKey, "GET", "dbs", "dbs/ToDoList", At(2017, 4, 27, 0, 51, 12)},
      {emulator, "POST", "dbs", "", At(2026, 12, 17, 10, 0, 0)},
      {emulator, "POST", "colls", "dbs/vexmor", At(2026, 12, 17, 10, 0, 1)},
      {emulator, "POST", "docs", "dbs/vexmor/colls/kv", At(2026, 2, 3, 4, 5, 6)},
      {emulator, "get", "docs",
       "dbs/vexmor/colls/kv/docs/VMQQN0P6U9O1UO9O1EOU79K4HISSHMTQLC143TTVTVD4M00IUVFG====", At(2030, 7, 8, 9, 10, 11)},
      {emulator, "PATCH", "docs", "dbs/Mixed Case/colls/Kv-1/docs/C4======", At(2026, 6, 30, 23, 59, 59)},
      {"AAAA", "DELETE", "docs", "dbs/a/colls/b/docs/c", At(2000, 2, 29, 12, 0, 0)},
  };
  const std::string input_path = ::testing::TempDir() + "cosmos_auth_cases.tsv";
  {
    // The inner scope closes the stream, so the lines are on disk before the script reads them.
    std::ofstream input(input_path);
    for (const auto& c : cases) {
      // Tabs separate the fields because dates and one link contain spaces.
      input << c.key << '\t' << c.verb << '\t' << c.type << '\t' << c.link << '\t' << FormatDate(c.time) << '\n';
    }
  }
  const std::string command = std::string("/usr/bin/python3 -B ") + VEXMOR_COSMOS_AUTH_ORACLE + " < " + input_path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  // Reads until fread returns 0; the script's output may arrive in pieces of any size up to the
  // buffer.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // The exit status is known only after the pipe is closed. A failing script stops the test here,
  // with its output shown.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::vector<std::string> want;
  // Only text ended by a newline counts as a line; an unfinished last line is dropped and shows up
  // as a wrong count below.
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    want.push_back(output.substr(start, end - start));
  }
  // Must hold before the loop, which indexes want by case number.
  ASSERT_EQ(want.size(), cases.size()) << output;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto cred = KeyCredential::New(c.key);
    ASSERT_TRUE(cred) << c.key;
    EXPECT_EQ(cred->Authorization(c.verb, c.type, c.link, FormatDate(c.time)), want[i]) << c.verb << " " << c.link;
  }
}

}  // namespace
}  // namespace vexmor::cosmos
