#pragma once
// Starts the loopback Google Cloud Storage server of gcs_fake.py for one test program and stops
// it when the program ends. The server trusts one service account whose key it makes at start-up;
// CredentialsJSON() is that account's key file, its token URI pointing at the server.

#include <string>
#include <vector>

namespace vexmor::test::gcsfake {

struct FakeGCS {
  std::string endpoint;          // "http://127.0.0.1:<port>"
  std::string credentials_json;  // service-account key file text
};

// The program's one server, started on first use with the given listing page size (the size of
// the first call wins). Ends the test program with a message when python3 cannot start it. The
// words of VEXMOR_GCS_FAKE_FLAGS (such as "--fault-rate 0.1 --short-writes") are passed to it, so
// that a suite can run against a service that fails some of its requests.
const FakeGCS& Shared(int page_size = 1000);

// Changes the running server's behaviour: a JSON object with any of "anonymous" (serve requests
// without a token), "fault_rate" (share of storage requests answered 503 or 429), "drop_rate"
// (share served and then left unanswered) and "short_writes" (resumable sessions keep part of
// each chunk). Returns an empty string, or why it failed.
std::string Configure(const std::string& config_json);

// Runs v4_oracle.py, the independent V4 signer, on a JSON list of requests (see the script) and
// returns the URLs it prints, one per request; on failure one line, "oracle failed: " and its output.
std::vector<std::string> V4Oracle(const std::string& requests_json);

}  // namespace vexmor::test::gcsfake
