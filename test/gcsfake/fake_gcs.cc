/*
 * Runs two Python helpers for tests: a long-lived storage server and a one-shot URL signer. The
 * first call of Shared goes through Start, which learns the port from the server's output and then
 * fetches the credentials over HTTP; later calls return the same record. Configure posts to that
 * same server, starting it if need be, while V4Oracle launches its own process on each call and
 * shares nothing with the server.
 */
#include "test/gcsfake/fake_gcs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/httpclient/http.h"
#include "test/httptest/client.h"
#include "test/support/subprocess.h"

namespace vexmor::test::gcsfake {

namespace {

struct Running {
  // The process goes before its log file is removed, and the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Running() {
    process.reset();  // stops the server
    std::error_code ec;
    std::filesystem::remove(log_path, ec);
  }
  std::string log_path;
  std::unique_ptr<testing::Subprocess> process;
  FakeGCS fake;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr,
               "cannot start the fake GCS server (test/gcsfake/gcs_fake.py, needs python3 and "
               "python3-cryptography): %s\n",
               why.c_str());
  std::exit(1);
}

Running* Start(int page_size) {
  auto running = std::make_unique<Running>();
  running->log_path = std::filesystem::temp_directory_path() / ("gcs-fake-" + std::to_string(::getpid()) + ".log");
  std::vector<std::string> args{"/usr/bin/python3", "-B", std::string(VEXMOR_SOURCE_ROOT) + "test/gcsfake/gcs_fake.py",
                                "--page-size", std::to_string(page_size)};
  if (const char* flags = std::getenv("VEXMOR_GCS_FAKE_FLAGS"); flags != nullptr) {
    std::istringstream words(flags);
    // Splits at whitespace with no quoting, so a flag's value cannot contain a space; an empty
    // variable adds nothing.
    for (std::string word; words >> word;) args.push_back(word);
  }
  running->process = std::make_unique<testing::Subprocess>(testing::SubprocessOptions{
      .args = std::move(args),
      .env = testing::MinimalEnv(),
      // A file, not a pipe that nobody empties once the server runs.
      .output_path = running->log_path,
  });
  if (!running->process->WaitForOutput("listening on ")) Die(running->process->Stdout() + running->process->Stderr());
  std::smatch m;
  // The match keeps iterators into the searched string, so the output needs a named variable that
  // outlives them.
  const std::string out = running->process->Stdout();
  if (!std::regex_search(out, m, std::regex("listening on (\\d+)"))) Die(out);
  running->fake.endpoint = "http://127.0.0.1:" + m[1].str();
  auto url = httpclient::ParseURL(running->fake.endpoint + "/_fake/credentials");
  auto rsp = httptest::OneShotClient()->Do(httpclient::Request{"GET", *url, {}, nullptr, context::Background()});
  if (!rsp || (*rsp)->status_code != 200) Die("no credentials from the server");
  auto body = httpclient::ReadAllAndClose((*rsp)->body.get());
  if (!body) Die(body.error().Message());
  running->fake.credentials_json = *body;
  return running.release();
}

}  // namespace

// A test that needs another page size must call this before Configure, whose own call would start
// the server with 1000.
const FakeGCS& Shared(int page_size) {
  // Kept until the program ends: the Subprocess's destructor then stops the server.
  static const std::unique_ptr<Running> running(Start(page_size));
  return running->fake;
}

std::string Configure(const std::string& config_json) {
  auto url = httpclient::ParseURL(Shared().endpoint + "/_fake/config");
  if (!url) return url.error().Message();
  auto rsp = httptest::OneShotClient()->Do(
      httpclient::Request{"POST", *url, {}, httpclient::BytesBody(config_json), context::Background()});
  if (!rsp) return rsp.error().Message();
  (void)httpclient::ReadAllAndClose((*rsp)->body.get());
  return (*rsp)->status_code == 204 ? std::string() : (*rsp)->status;
}

std::vector<std::string> V4Oracle(const std::string& requests_json) {
  testing::Subprocess oracle(testing::SubprocessOptions{
      .args = {"/usr/bin/python3", "-B", std::string(VEXMOR_SOURCE_ROOT) + "test/gcsfake/v4_oracle.py", requests_json},
      .env = testing::MinimalEnv(),
  });
  const auto status = oracle.Wait();
  std::string out = oracle.Stdout();
  if (status != 0) return {"oracle failed: " + out + oracle.Stderr()};
  std::vector<std::string> urls;
  for (size_t at = 0; at < out.size();) {
    // Without a final newline the search gives npos and min falls back to the end: "a\nb" and
    // "a\nb\n" both yield two entries, a and b.
    const size_t nl = std::min(out.find('\n', at), out.size());
    urls.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return urls;
}

}  // namespace vexmor::test::gcsfake
