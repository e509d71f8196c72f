/*
 * Hands a recorded request and its signing key to a Python script in a temporary JSON file and
 * returns what the script prints, without trailing newlines, as the verdict. PresignedRequest
 * builds such a request from a URL alone, so a pre-signed URL can take the same path with no
 * server involved.
 */
#include "test/httptest/sigv4_oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexmor::test::httptest {

std::string CheckSigV4(const RecordedRequest& req, const SigV4Key& key) {
  nlohmann::json headers = nlohmann::json::array();
  // Each header becomes a two-element array, which keeps the order and repeated names that a JSON
  // object would lose.
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  char path[] = "/tmp/sigv4-oracle-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot write the request for the oracle";
  ::close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path) << nlohmann::json{{"method", req.method}, {"target", req.target},         {"headers", headers},
                                        {"body", req.body},     {"access_key", key.access_key}, {"secret", key.secret},
                                        {"region", key.region}, {"service", key.service}}
                             .dump();
  const std::string cmd = fmt::format("python3 {}test/httptest/sigv4_oracle.py {}", VEXMOR_SOURCE_ROOT, path);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  } else {
    out = "cannot run python3";
  }
  ::unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

RecordedRequest PresignedRequest(const std::string& method, const std::string& url) {
  RecordedRequest req;
  req.method = method;
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  const std::string host = url.substr(scheme_end + 3, path_start - scheme_end - 3);
  req.target = path_start == std::string::npos ? "/" : url.substr(path_start);
  req.headers = {{"Host", host}};
  return req;
}

}  // namespace vexmor::test::httptest
