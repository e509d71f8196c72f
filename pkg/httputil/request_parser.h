#pragma once
// The server's HTTP/1.1 request parser: Beast's wire parser with our own storage, so the header
// fields land straight in a Headers list (no container of Beast's that throws on a long field) and
// the body is handed over piece by piece as the handler reads it. Internal to the server.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "pkg/httputil/request.h"

namespace vexmor::httputil {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // header_limit bounds the request line and every field together; body_limit the decoded body.
  RequestParser(size_t header_limit, uint64_t body_limit);

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  bool Head() const { return head_; }
  int Version() const { return version_; }
  Headers TakeHeaders() { return std::move(headers_); }
  // Whether the request asked for "100 Continue" before sending its body.
  bool ExpectsContinue() const { return expect_continue_; }

  // Decoded body bytes that arrived but were not taken yet.
  std::string& Pending() { return pending_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  bool head_ = false;
  int version_ = 11;
  bool expect_continue_ = false;
  bool seen_transfer_encoding_ = false;
  Headers headers_;
  std::string pending_;
};

}  // namespace vexmor::httputil
