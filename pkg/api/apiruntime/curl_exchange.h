#pragma once
// What every libcurl-based doer shares: the state of one exchange that libcurl's callbacks read and
// fill, and those callbacks. Includes libcurl, so only the doers' own sources include it.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/api/apiruntime/http.h"

namespace vexmor::api::apiruntime::curlwire {

struct Exchange {
  BodyReader* body = nullptr;  // the request's body; may be null
  Error read_error;            // why reading the body failed
  Response response;           // the head of the last answer
  std::string received;        // its body
  // When bytes last arrived, for read idle deadlines.
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
  char error_text[CURL_ERROR_SIZE] = {};
};

// CURLOPT_READFUNCTION, CURLOPT_SEEKFUNCTION (rewinds only), CURLOPT_WRITEFUNCTION and
// CURLOPT_HEADERFUNCTION over an Exchange. The header callback keeps the head of the last answer
// only: redirects and 1xx answers come first, each starting with a status line of its own.
size_t ReadBody(char* buf, size_t size, size_t n, void* exchange);
int SeekBody(void* exchange, curl_off_t offset, int origin);
size_t WriteBody(char* data, size_t size, size_t n, void* exchange);
size_t ReadHead(char* data, size_t size, size_t n, void* exchange);

// Whether s holds CR or LF: such header fields are refused rather than sent.
inline bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "GET" -> "Get": how a failed request is named at the head of its error text.
std::string MethodTitle(std::string_view method);

}  // namespace vexmor::api::apiruntime::curlwire
