#pragma once
// Master-key authorization of Azure Cosmos DB REST requests: an HMAC-SHA256, keyed with the
// decoded account key, over the verb, the resource type, the resource link and the request date,
// sent URL-encoded in the Authorization header together with x-ms-date. Nothing here touches the
// network, and the key leaves this module only inside signatures.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::cosmos {

using Time = std::chrono::system_clock::time_point;

// The date as x-ms-date carries it (RFC 1123, GMT): "Thu, 27 Apr 2017 00:51:12 GMT".
std::string FormatDate(Time t);

// "get\ndbs\ndbs/ToDoList\nthu, 27 apr 2017 00:51:12 gmt\n\n": verb, resource type and date in
// lower case; the resource link (the path of the resource without its leading "/", or of its
// parent for a feed such as a create or a query) exactly as given, since the service compares it
// with its case.
std::string StringToSign(std::string_view verb, std::string_view resource_type, std::string_view resource_link,
                         std::string_view date);

class KeyCredential {
 public:
  // key is the account key as the portal shows it (base64). An empty key or one that is not
  // base64 is refused; the error never quotes it.
  static Result<KeyCredential> New(std::string_view key);

  KeyCredential(const KeyCredential&) = default;
  KeyCredential& operator=(const KeyCredential&) = default;
  KeyCredential(KeyCredential&&) = default;
  KeyCredential& operator=(KeyCredential&&) = default;
  ~KeyCredential();

  // The base64 HMAC-SHA256 of StringToSign(...).
  std::string Signature(std::string_view verb, std::string_view resource_type, std::string_view resource_link,
                        std::string_view date) const;
  // The Authorization header's value: "type=master&ver=1.0&sig=<signature>", URL-encoded.
  std::string Authorization(std::string_view verb, std::string_view resource_type, std::string_view resource_link,
                            std::string_view date) const;

 private:
  explicit KeyCredential(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the decoded key bytes
};

}  // namespace vexmor::cosmos
