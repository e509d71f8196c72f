#pragma once
// What kind of failure kept an answer from arriving. Every error of the client wraps one or more of
// these besides its own text ("Get \"https://host/x\": <cause>"), so callers decide with errors::Is
// instead of reading texts: a retry layer retries a connect failure or a time-out but never an
// invalid request or an untrusted certificate.

#include "platform/errors/errors.h"

namespace vexmor::httpclient {

// The request cannot be sent as built; nothing went on the wire. Wrapped by the three below.
inline const Error ErrInvalidRequest = errors::New("invalid request");
// A scheme other than http and https.
inline const Error ErrUnsupportedScheme = errors::New("unsupported protocol scheme");
// A header name that is empty or not a single token, or a name or value holding CR, LF or NUL.
inline const Error ErrInvalidHeader = errors::New("invalid header field");

// The request's context ended (cancelled or past its deadline). The context's own error is wrapped
// too, so errors::Is(err, context::DeadlineExceeded) holds where it did.
inline const Error ErrCanceled = errors::New("request canceled");
// A time limit passed: the context's deadline, the connect time-out, the low-speed limit or the
// read idle time.
inline const Error ErrTimeout = errors::New("i/o timeout");
// No connection could be made: name resolution, refused or unreachable peer.
inline const Error ErrConnect = errors::New("cannot connect");
// The TLS handshake failed. Wrapped by ErrUntrustedCertificate.
inline const Error ErrTLS = errors::New("TLS handshake failed");
// The peer's certificate does not verify against the trusted authorities.
inline const Error ErrUntrustedCertificate = errors::New("server certificate is not trusted");
// More than the allowed redirects.
inline const Error ErrTooManyRedirects = errors::New("stopped after 10 redirects");

}  // namespace vexmor::httpclient
