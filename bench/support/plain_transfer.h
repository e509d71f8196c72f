#pragma once
// The reference an adapter's transfers are measured against: one bare request through the shared
// HTTP client (no signing, retries, metrics or adapter code above it), its body sent from memory
// without a copy and the answer's body counted, not kept. Also the incompressible payload both
// sides move, so that the two measure the same bytes.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::bench {

// size bytes of a xorshift stream, made once per size and kept: like stored data, it does not compress.
const std::shared_ptr<const std::string>& IncompressiblePayload(size_t size);

struct PlainAnswer {
  int status = 0;
  size_t body_bytes = 0;
};

// Sends method to url with header and, when body is not null, *body as the request body (it must
// outlive the call); reads the answer's body to its end so that the connection goes back to the pool.
Result<PlainAnswer> PlainTransfer(httpclient::Doer& http, std::string method, const std::string& url,
                                  httpclient::Header header, const std::string* body = nullptr);

}  // namespace vexmor::bench
