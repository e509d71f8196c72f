#pragma once
// A client of the AWS Glue Data Catalog's JSON 1.1 API: one POST per operation, signed with
// Signature V4 for the service "glue". Requests and answers are JSON texts; what they hold is the
// caller's business. Credentials reach no error text. Safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "platform/aws/credentials.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::glue {

// An answer with an error status. Found with errors::As<ServiceError>.
struct ServiceError {
  int StatusCode = 0;
  std::string Code;  // the exception's short name: "EntityNotFoundException"
  std::string Message;
  std::string RequestID;
};

// Whether err carries a service answer with that code.
bool HasErrorCode(const Error& err, std::string_view code);

struct ClientOptions {
  std::string Region;    // must not be empty
  std::string Endpoint;  // empty: "https://glue.<region>.amazonaws.com"
  aws::ProviderPtr Credentials;
  std::shared_ptr<httpclient::Doer> HTTP;  // null: a pooled client of its own
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Sends operation ("GetTable") with the JSON text input and returns the answer's JSON text.
  // Failures read "operation error Glue: <operation>, <cause>"; an error status is a ServiceError
  // whose text names the status, the request id, the code and the message.
  Result<std::string> Call(const Context& ctx, std::string_view operation, std::string input) const;

 private:
  ClientOptions options_;
};

}  // namespace vexmor::glue
