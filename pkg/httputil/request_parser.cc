#include "pkg/httputil/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vexmor::httputil {

namespace http = boost::beast::http;

RequestParser::RequestParser(size_t header_limit, uint64_t body_limit) {
  this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  this->body_limit(body_limit);
}

void RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target, int version,
                                    error_code&) {
  version_ = version;
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  head_ = method == http::verb::head;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code& ec) {
  if (name == http::field::transfer_encoding) {
    // Chunked is the one coding we decode. Any other list would leave the body unframed, to be
    // read as the next request on this connection: refused, which closes the connection.
    if (seen_transfer_encoding_ || !boost::beast::iequals(value, "chunked")) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    seen_transfer_encoding_ = true;
  }
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expect_continue_ = true;
  headers_.emplace_back(std::string(name_string.data(), name_string.size()), std::string(value.data(), value.size()));
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  pending_.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  pending_.append(body.data(), body.size());
  return body.size();
}

}  // namespace vexmor::httputil
