#pragma once
// An independent check of AWS Signature Version 4: sigv4_oracle.py, beside this file, recomputes
// the signature of a recorded request (its Authorization header, or the query of a pre-signed URL)
// with Python's hashlib and hmac only.

#include <string>

#include "test/httptest/recording_server.h"

namespace vexmor::test::httptest {

struct SigV4Key {
  std::string access_key;
  std::string secret;
  std::string region;
  std::string service;
};

// "ok" when the signature matches, otherwise what does not.
std::string CheckSigV4(const RecordedRequest& req, const SigV4Key& key);

// The request a client sends when it follows a pre-signed URL with method and no other header.
RecordedRequest PresignedRequest(const std::string& method, const std::string& url);

}  // namespace vexmor::test::httptest
