#pragma once
// The one HTTP exchange of webhook and Airflow hooks: send, time, and write the answer into the
// hook's output, with secret values masked. Internal to the package.

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"
#include "platform/text/text.h"

namespace vexmor::actions {

// What the hook's output shows in place of a secret.
inline constexpr std::string_view kMaskedSecret = "*******";

// Values the hook's output and errors must not show: resolved environment templates, passwords.
using Secrets = std::vector<std::string>;

// text with every occurrence of a non-empty secret replaced by kMaskedSecret. A peer that echoes
// what it received (many test receivers do) would otherwise put the secret into the output.
std::string MaskSecrets(std::string text, const Secrets& secrets);

// The largest answer body kept; a longer one is not dumped and cannot be decoded, so that a peer
// cannot make the hook's output grow without bound.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

struct Answer {
  int status = 0;
  // The whole body; empty and body_error set when it could not be read within kMaxAnswerBytes.
  std::string body;
  Error body_error;
};

// Sends req bound to ctx, with timeout as the limit of the whole exchange (zero or negative: none),
// then writes to out "\nRequest duration: <d>\n" (also after a failure), "\nResponse:\n" and the
// answer in wire form (status line, header lines, an empty line, the body), or "Failed dumping
// response: <reason>" when the body could not be read. Header values that carry credentials are
// shown redacted, and secrets are masked in everything written and in the error returned.
Result<Answer> DoHTTPRequestResponseWithLog(const Context& ctx, httpclient::Request req, std::string& out,
                                            text::Duration timeout, const Secrets& secrets);

}  // namespace vexmor::actions
