/*
 * Talks to S3 over plain HTTP, building, signing and decoding the requests itself. An operation
 * describes its request as a Call; Do turns that into a signed request, sends it, repeats it where
 * that can help, and reports a status outside 2xx as a typed ServiceError. The operation then
 * reads its result from the headers or from the XML body, often through DoForBody and ParseXML.
 * Presign shares the addressing and credentials but sends nothing. Methods are const and keep
 * their working state local; what they share is the configuration, the region and the HTTP client
 * set at construction.
 */
#include "pkg/block/s3/client.h"

#include <pugixml.hpp>

// Calls name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "pkg/block/digest.h"
#include "pkg/logging/logging.h"
#include "platform/httpclient/errors.h"
#include "platform/text/text.h"

namespace vexmor::block::s3 {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Kept in pieces because MakeTarget puts the bucket either in front of the authority or behind the
// base path.
struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port]
  std::string base_path;  // without a trailing "/"
};

Endpoint ParseEndpoint(const std::string& endpoint, const std::string& region) {
  std::string text = endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", region) : endpoint;
  Endpoint out{"https", "", ""};
  if (auto p = text.find("://"); p != std::string::npos) {
    out.scheme = text.substr(0, p);
    std::ranges::transform(out.scheme, out.scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    text = text.substr(p + 3);
  }
  // If there is no slash, find gives npos and substr takes the whole rest as the authority.
  auto slash = text.find('/');
  out.authority = text.substr(0, slash);
  if (slash != std::string::npos) {
    out.base_path = text.substr(slash);
    while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  }
  return out;
}

// An empty value still gets its "=", so {"uploads", ""} becomes "uploads=". Do signs the same
// pairs from which this text is made, so the two must agree in order and content or the service
// rejects the signature.
std::string QueryText(const aws::Pairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += aws::URIEncode(name, false) + "=" + aws::URIEncode(value, false);
  }
  return out;
}

// Host, escaped path and full URL prefix of a request on bucket/key.
struct Target {
  std::string host;
  std::string path;
  std::string prefix;  // scheme://host
};

// For bucket "b" and key "x/y", path style gives the plain host and "/b/x/y", the other style
// gives host "b." plus the authority and "/x/y". A request without a bucket has nothing to put
// before the host and takes the first form. The path is escaped here once and then both signed and
// sent.
Target MakeTarget(const Endpoint& ep, bool path_style, const std::string& bucket, const std::string& key) {
  Target t;
  const std::string escaped_key = key.empty() ? "" : "/" + aws::URIEncode(key, true);
  if (path_style || bucket.empty()) {
    t.host = ep.authority;
    t.path = ep.base_path + (bucket.empty() ? "" : "/" + aws::URIEncode(bucket, false)) + escaped_key;
  } else {
    t.host = bucket + "." + ep.authority;
    t.path = ep.base_path + escaped_key;
  }
  // Happens for a request on the bucket itself in host style. HTTP and the signature both need at
  // least "/".
  if (t.path.empty()) t.path = "/";
  t.prefix = ep.scheme + "://" + t.host;
  return t;
}

// Last resort for an error code, when an answer has neither an XML error nor a status text.
// Unlisted numbers stay recognisable, so 418 gives "StatusCode418".
std::string StatusCodeText(int code) {
  switch (code) {
    case 301: return "MovedPermanently";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 412: return "PreconditionFailed";
    case 416: return "RequestedRangeNotSatisfiable";
    case 500: return "InternalServerError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return fmt::format("StatusCode{}", code);
  }
}

// Throttling and passing server trouble. 501 is left out, since an operation the server does not
// implement fails the same way again.
bool Retryable(int status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

// A missing element gives an empty string, since pugixml lets calls go through null nodes. Lookups
// on an unexpected document thus yield empty text instead of crashing. Use ChildOpt where absent
// and empty must differ.
std::string Child(const pugi::xml_node& node, const char* name) { return node.child(name).child_value(); }

// Nothing comes back for an absent element, for text that is no number, or for one too large for
// 64 bits; stoll throws on the last two.
std::optional<int64_t> ChildInt(const pugi::xml_node& node, const char* name) {
  auto child = node.child(name);
  if (!child) return std::nullopt;
  try {
    return std::stoll(child.child_value());
  } catch (...) {
    return std::nullopt;
  }
}

// Keeps an absent element apart from an empty one, which Child merges.
std::optional<std::string> ChildOpt(const pugi::xml_node& node, const char* name) {
  auto child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.child_value());
}

// Absent gives no value. Present gives true for exactly "true" and false for other text, including
// "TRUE" and "1".
std::optional<bool> ChildBool(const pugi::xml_node& node, const char* name) {
  auto child = node.child(name);
  if (!child) return std::nullopt;
  return std::string_view(child.child_value()) == "true";
}

// An empty body is an error too, since pugixml wants a document element. load_buffer copies the
// text, so the document may outlive the body.
Result<pugi::xml_document> ParseXML(const std::string& op, const std::string& body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(errors::Errorf("s3 {}: decode answer: {}", op, parsed.description()));
  return doc;
}

// Compares with a lower-case prefix, so it depends on the response storing its header names in
// lower case.
std::map<std::string, std::string> EncryptionHeaders(const HttpResponse& rsp) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : rsp.headers) {
    if (name.starts_with("x-amz-server-side-encryption")) out[name] = value;
  }
  return out;
}

// The ETag is a parameter because its source differs: uploads get it in a header, copies and
// completions in the XML body. It is passed on as received, with any quotes.
WriteOutput MakeWriteOutput(const HttpResponse& rsp, std::string etag) {
  return WriteOutput{.ETag = std::move(etag),
                     .Date = ParseHTTPTime(rsp.Header("date")),
                     .Server = rsp.Header("server"),
                     .Headers = EncryptionHeaders(rsp)};
}

}  // namespace

// http_ has to read the member config_, as the parameter has been moved from by then; that needs
// config_ to be declared before http_. A configured HTTP client is shared among clients, otherwise
// this one makes its own. config must not be null.
Client::Client(std::shared_ptr<const ClientConfig> config, std::string region)
    : config_(std::move(config)),
      region_(std::move(region)),
      http_(config_->HTTP ? config_->HTTP : NewHTTPClient(config_->SkipVerify, config_->StallTimeout)) {}

// Asks the provider anew on each call and caches nothing here, so refreshed keys take effect with
// the next request.
Result<SigningCredentials> Client::Credentials(const Context& ctx) const {
  if (!config_->Credentials) return Fail(errors::New("no AWS credentials configured"));
  return config_->Credentials->Retrieve(ctx);
}

// A 2xx answer is returned with its body unread, and the caller owns it. Everything else ends as
// an error: the last one seen, once the attempts run out or a repeat would be pointless.
Result<std::unique_ptr<HttpResponse>> Client::Do(const Context& ctx, const Call& call) const {
  // The signature needs a region even where none is known, and the default AWS host name is built
  // from the same value.
  const std::string region = region_.empty() ? "us-east-1" : region_;
  const Endpoint ep = ParseEndpoint(config_->Endpoint, region);
  const Target target = MakeTarget(ep, config_->ForcePathStyle, call.bucket, call.key);
  const std::string query = QueryText(call.query);
  // A streamed body is used up by the first attempt and cannot be sent again, so it gets one try.
  // Bodies held in memory can be repeated. The lower bound of 1 keeps a setting of zero or less
  // from sending nothing at all.
  const int attempts = call.body != nullptr ? 1 : std::max(1, config_->MaxAttempts);
  const logging::Logger log = logging::FromContext(ctx).WithFields({{"sdk", "aws"}, {"operation", call.op}});
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      if (config_->LogRetries) log.WithError(last).Debugf("retrying request, attempt {}", attempt);
      // Waits 100 ms before the second attempt, 200 before the third, then 400, doubling up to
      // 3,200 ms from the seventh on. Capping the shift at 5 sets that limit and keeps the shift
      // from growing with the number of attempts.
      const auto wait = std::chrono::milliseconds(100) * (1 << std::min(attempt - 2, 5));
      // Gives up during the wait when the context ends, reporting the context's error and not the
      // one that caused the retry.
      if (ctx.WaitUntil(std::chrono::steady_clock::now() + wait)) return Fail(errors::Wrap(ctx.Err(), "s3 " + call.op));
    }
    // Inside the loop, so that each attempt is signed with current keys and the current time; a
    // signature kept from the first attempt would age while waiting.
    auto creds = Credentials(ctx);
    if (!creds) return Fail(errors::Wrapf(creds.error(), "s3 {}: get credentials", call.op));
    aws::SigningRequest sr{call.method, target.path, call.query, {{"host", target.host}}, ""};
    // The call's headers have to be in place before signing. One added later would go out without
    // being covered by the signature.
    for (const auto& h : call.headers) sr.headers.push_back(h);
    // Hashing a stream would mean reading it first, so it is declared unsigned. Bytes in memory
    // get their real hash, and a call with neither uses the hash of an empty body.
    sr.payload_hash = call.body != nullptr ? std::string(aws::kUnsignedPayload)
                      : call.body_bytes    ? aws::Sha256Hex(*call.body_bytes)
                                           : std::string(aws::kEmptyPayloadHash);
    const std::string authorization =
        aws::SignHeaders(sr, {region, "s3", std::chrono::system_clock::now()}, creds->Keys, true);
    // Uses the very path and query pairs that were signed.
    HttpRequest req{.method = call.method,
                    .url = target.prefix + target.path + (query.empty() ? "" : "?" + query),
                    .headers = {},
                    .body = call.body,
                    .body_length = call.body_length,
                    .body_bytes = call.body_bytes};
    for (const auto& [name, value] : sr.headers) {
      // Host was needed for the signature, but the HTTP client sends it on its own from the URL.
      if (name != "host") req.headers.emplace_back(name, value);
    }
    req.headers.emplace_back("Authorization", authorization);
    // The path is logged, never the query: pre-signed and list tokens stay out of the log.
    if (config_->LogRequest) log.WithFields({{"method", call.method}, {"path", target.path}}).Debug("s3 request");
    auto rsp = Send(*http_, ctx, req);
    // No answer arrived at all. The error is kept as the one to report should this prove to be the
    // last attempt; apart from the cases below the request is tried again.
    if (!rsp) {
      last = errors::Wrapf(rsp.error(), "s3 {}", call.op);
      // A request refused before sending, or a peer whose certificate fails, fails the same again.
      if (ctx.Done() || errors::Is(last, httpclient::ErrInvalidRequest) ||
          errors::Is(last, httpclient::ErrUntrustedCertificate)) {
        return Fail(last);
      }
      continue;
    }
    HttpResponse& r = **rsp;
    if (r.status_code >= 200 && r.status_code < 300) return rsp;
    // The region header is kept because GetBucketRegion can learn the region even from a refused
    // request.
    ServiceError se{.StatusCode = r.status_code,
                    .Code = "",
                    .Message = "",
                    .RequestID = r.Header("x-amz-request-id"),
                    .BucketRegion = r.Header("x-amz-bucket-region")};
    // A body that cannot be read is no new error here: the status is already known, and the error
    // is then described without the service's text. The size limit bounds what a broken server can
    // make us hold.
    auto body = ReadAll(r, config_->MaxAnswerBytes);
    pugi::xml_document doc;
    if (body && !body->empty() && doc.load_buffer(body->data(), body->size())) {
      auto err = doc.child("Error");
      se.Code = Child(err, "Code");
      se.Message = Child(err, "Message");
      if (se.RequestID.empty()) se.RequestID = Child(err, "RequestId");
    }
    // Answers to HEAD have no body and end up here. A status text loses its spaces, so "Not Found"
    // becomes "NotFound", the same form as the table's names.
    if (se.Code.empty()) {
      se.Code = r.status.empty() ? StatusCodeText(r.status_code) : r.status;
      std::erase(se.Code, ' ');
    }
    // Carries the ServiceError along with the text, so callers can get at status, code and region
    // with errors::As and need not parse the message.
    last = errors::Typed(fmt::format("s3 {}: status {}, request id {}: {}: {}", call.op, se.StatusCode, se.RequestID,
                                     se.Code, se.Message),
                         se);
    if (!Retryable(r.status_code)) break;
  }
  // There was at least one attempt, so last has been set by the time this is reached.
  return Fail(last);
}

// For operations whose whole answer fits in memory. A failure while reading is not retried, since
// Do's attempts are over once it has returned.
Result<std::string> Client::DoForBody(const Context& ctx, const Call& call) const {
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadAll(**rsp, config_->MaxAnswerBytes);
  if (!body) return Fail(errors::Wrapf(body.error(), "s3 {}: read answer", call.op));
  return body;
}

namespace {
ObjectInfo MakeObjectInfo(const HttpResponse& r) {
  ObjectInfo info;
  // After a ranged GET this is the length of the range, not of the object. A missing or malformed
  // value leaves the field at its default and does not fail the request.
  if (auto cl = r.Header("content-length"); !cl.empty()) {
    try {
      info.ContentLength = std::stoll(cl);
    } catch (...) {
    }
  }
  info.LastModified = ParseHTTPTime(r.Header("last-modified"));
  info.ETag = r.Header("etag");
  info.StorageClass = r.Header("x-amz-storage-class");
  info.Headers = r.headers;
  return info;
}

// Without a version the parameter is left out altogether; an empty versionId would be a different
// request.
aws::Pairs VersionQuery(const std::string& version_id) {
  if (version_id.empty()) return {};
  return {{"versionId", version_id}};
}
}  // namespace

// An error answer to HEAD has no XML, so the code comes from the status: an absent key shows as
// "NotFound", not as the "NoSuchKey" that a GET reports.
Result<ObjectInfo> Client::HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& version_id) const {
  auto rsp =
      Do(ctx, {.op = "HeadObject", .method = "HEAD", .bucket = bucket, .key = key, .query = VersionQuery(version_id)});
  if (!rsp) return Fail(rsp.error());
  return MakeObjectInfo(**rsp);
}

Result<GetObjectOutput> Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                          const std::string& version_id, const std::string& range) const {
  Call call{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key, .query = VersionQuery(version_id)};
  // Goes out as given, so the caller writes the full form, such as "bytes=0-99" for the first 100
  // bytes. The partial answer, status 206, counts as success in Do.
  if (!range.empty()) call.headers.emplace_back("range", range);
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  // The order matters: initializers run from left to right, so the headers are read before the
  // response is moved into Body. The body is still unread and streams to the caller.
  GetObjectOutput out{.Info = MakeObjectInfo(**rsp), .Body = *std::move(rsp)};
  return out;
}

// The length must be known beforehand. Zero or less sends an empty object and leaves the reader
// untouched.
Result<WriteOutput> Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                      Reader& body, int64_t body_length, const HeaderList& headers) const {
  Call call{.op = "PutObject", .method = "PUT", .bucket = bucket, .key = key, .headers = headers};
  if (body_length > 0) {
    call.body = &body;
    call.body_length = body_length;
  } else {
    // An empty string rather than an empty stream: its hash can be signed, and the request may be
    // retried.
    call.body_bytes = std::string();
  }
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  return MakeWriteOutput(**rsp, (*rsp)->Header("etag"));
}

Result<WriteOutput> Client::CopyObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& copy_source, const HeaderList& headers) const {
  // No body is set, so the request is signed with the hash of an empty payload and may be retried.
  Call call{.op = "CopyObject", .method = "PUT", .bucket = bucket, .key = key, .headers = headers};
  // The source is sent exactly as given, so the caller does the escaping and adds any version.
  call.headers.emplace_back("x-amz-copy-source", copy_source);
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadAll(**rsp, config_->MaxAnswerBytes);
  if (!body) return Fail(errors::Wrap(body.error(), "s3 CopyObject: read answer"));
  auto doc = ParseXML("CopyObject", *body);
  if (!doc) return Fail(doc.error());
  // S3 may answer 200 with an error document once the copy has started.
  if (auto err = doc->child("Error")) {
    // Status 200 is kept on purpose, as it is what the service sent. Do has already counted the
    // request as a success, so this error is not retried.
    ServiceError se{.StatusCode = 200,
                    .Code = Child(err, "Code"),
                    .Message = Child(err, "Message"),
                    .RequestID = Child(err, "RequestId"),
                    .BucketRegion = ""};
    return Fail(errors::Typed(fmt::format("s3 CopyObject: {}: {}", se.Code, se.Message), se));
  }
  // The ETag of a copy comes in the XML body, while date, server and encryption come from the
  // headers.
  return MakeWriteOutput(**rsp, Child(doc->child("CopyObjectResult"), "ETag"));
}

// Returns the upload id, which the later part, completion and abort calls must quote, together
// with the encryption headers of the answer.
Result<std::pair<std::string, std::map<std::string, std::string>>> Client::CreateMultipartUpload(
    const Context& ctx, const std::string& bucket, const std::string& key, const HeaderList& headers) const {
  Call call{.op = "CreateMultipartUpload",
            .method = "POST",
            .bucket = bucket,
            .key = key,
            .query = {{"uploads", ""}},
            .headers = headers};
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadAll(**rsp, config_->MaxAnswerBytes);
  if (!body) return Fail(errors::Wrap(body.error(), "s3 CreateMultipartUpload: read answer"));
  auto doc = ParseXML("CreateMultipartUpload", *body);
  if (!doc) return Fail(doc.error());
  return std::pair{Child(doc->child("InitiateMultipartUploadResult"), "UploadId"), EncryptionHeaders(**rsp)};
}

Result<WriteOutput> Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int part_number, Reader& body, int64_t body_length,
                                       const HeaderList& headers) const {
  Call call{.op = "UploadPart",
            .method = "PUT",
            .bucket = bucket,
            .key = key,
            .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
            .headers = headers};
  // Same rule as in PutObject: a part with data is streamed and tried once, an empty one goes out
  // as bytes.
  if (body_length > 0) {
    call.body = &body;
    call.body_length = body_length;
  } else {
    call.body_bytes = std::string();
  }
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  return MakeWriteOutput(**rsp, (*rsp)->Header("etag"));
}

// Fills a part from an existing object without sending its data through this process. A range of
// "bytes=0-5242879" takes the first 5 MiB, and an empty range takes the whole source.
Result<WriteOutput> Client::UploadPartCopy(const Context& ctx, const std::string& bucket, const std::string& key,
                                           const std::string& upload_id, int part_number,
                                           const std::string& copy_source, const std::string& range) const {
  Call call{.op = "UploadPartCopy",
            .method = "PUT",
            .bucket = bucket,
            .key = key,
            .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}};
  call.headers.emplace_back("x-amz-copy-source", copy_source);
  if (!range.empty()) call.headers.emplace_back("x-amz-copy-source-range", range);
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadAll(**rsp, config_->MaxAnswerBytes);
  if (!body) return Fail(errors::Wrap(body.error(), "s3 UploadPartCopy: read answer"));
  auto doc = ParseXML("UploadPartCopy", *body);
  if (!doc) return Fail(doc.error());
  return MakeWriteOutput(**rsp, Child(doc->child("CopyPartResult"), "ETag"));
}

// Parts are written in the order given, and S3 wants them with ascending numbers, so sorting is up
// to the caller.
Result<WriteOutput> Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                    const std::string& key, const std::string& upload_id,
                                                    const std::vector<std::pair<int, std::string>>& parts) const {
  pugi::xml_document req;
  auto root = req.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& [number, etag] : parts) {
    auto part = root.append_child("Part");
    // The ETag goes in as text and pugixml escapes what XML requires, so its quotes may stay on.
    part.append_child("ETag").text().set(etag.c_str());
    part.append_child("PartNumber").text().set(number);
  }
  std::ostringstream xml;
  // Raw format adds no indentation or line breaks. The text is held in memory, so its hash is
  // signed and the request can be retried.
  req.save(xml, "", pugi::format_raw);
  Call call{.op = "CompleteMultipartUpload",
            .method = "POST",
            .bucket = bucket,
            .key = key,
            .query = {{"uploadId", upload_id}},
            .body_bytes = xml.str()};
  call.headers.emplace_back("content-type", "application/xml");
  auto rsp = Do(ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadAll(**rsp, config_->MaxAnswerBytes);
  if (!body) return Fail(errors::Wrap(body.error(), "s3 CompleteMultipartUpload: read answer"));
  auto doc = ParseXML("CompleteMultipartUpload", *body);
  if (!doc) return Fail(doc.error());
  // As with a copy, S3 can send status 200 before the work is finished and report the failure in
  // the body. Without this check a failed completion would pass as success with an empty ETag.
  if (auto err = doc->child("Error")) {
    ServiceError se{.StatusCode = 200,
                    .Code = Child(err, "Code"),
                    .Message = Child(err, "Message"),
                    .RequestID = Child(err, "RequestId"),
                    .BucketRegion = ""};
    return Fail(errors::Typed(fmt::format("s3 CompleteMultipartUpload: {}: {}", se.Code, se.Message), se));
  }
  return MakeWriteOutput(**rsp, Child(doc->child("CompleteMultipartUploadResult"), "ETag"));
}

Error Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) const {
  // The answer is read to its end and dropped; only whether that worked is reported.
  auto body = DoForBody(ctx, {.op = "AbortMultipartUpload",
                              .method = "DELETE",
                              .bucket = bucket,
                              .key = key,
                              .query = {{"uploadId", upload_id}}});
  return body ? Error() : body.error();
}

// Fetches one page. To go on, the caller passes the returned NextPartNumberMarker back in.
Result<PartsOutput> Client::ListParts(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, std::optional<int32_t> max_parts,
                                      const std::optional<std::string>& part_number_marker) const {
  Call call{.op = "ListParts", .method = "GET", .bucket = bucket, .key = key, .query = {{"uploadId", upload_id}}};
  if (max_parts) call.query.emplace_back("max-parts", std::to_string(*max_parts));
  if (part_number_marker) call.query.emplace_back("part-number-marker", *part_number_marker);
  auto body = DoForBody(ctx, call);
  if (!body) return Fail(body.error());
  auto doc = ParseXML("ListParts", *body);
  if (!doc) return Fail(doc.error());
  auto result = doc->child("ListPartsResult");
  PartsOutput out;
  for (auto part : result.children("Part")) {
    // These fields have no way to say absent, so a missing number or size becomes 0 and a missing
    // or unreadable time becomes the zero time.
    out.Parts.push_back(MultipartPart{.ETag = Child(part, "ETag"),
                                      .PartNumber = static_cast<int>(ChildInt(part, "PartNumber").value_or(0)),
                                      .LastModified = ParseHTTPTime(Child(part, "LastModified")).value_or(Time{}),
                                      .Size = ChildInt(part, "Size").value_or(0)});
  }
  out.NextPartNumberMarker = ChildOpt(result, "NextPartNumberMarker");
  // Stays optional, so the caller can tell "not truncated" from "not stated".
  out.IsTruncated = ChildBool(result, "IsTruncated");
  return out;
}

Result<UploadsOutput> Client::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix, std::optional<int32_t> max_uploads,
                                                   const std::optional<std::string>& upload_id_marker,
                                                   const std::optional<std::string>& key_marker) const {
  Call call{.op = "ListMultipartUploads", .method = "GET", .bucket = bucket, .query = {{"uploads", ""}}};
  // An empty prefix is left out, whereas a marker that is set is sent even when empty, because the
  // optional itself says whether the caller gave one.
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (max_uploads) call.query.emplace_back("max-uploads", std::to_string(*max_uploads));
  if (upload_id_marker) call.query.emplace_back("upload-id-marker", *upload_id_marker);
  if (key_marker) call.query.emplace_back("key-marker", *key_marker);
  auto body = DoForBody(ctx, call);
  if (!body) return Fail(body.error());
  auto doc = ParseXML("ListMultipartUploads", *body);
  if (!doc) return Fail(doc.error());
  auto result = doc->child("ListMultipartUploadsResult");
  UploadsOutput out;
  // An absent Initiator or Owner gives no principal at all; one that is present but lacks a name
  // or id gives a principal with that field unset.
  auto principal = [](const pugi::xml_node& node) -> std::optional<MultipartUploadRecord::Principal> {
    if (!node) return std::nullopt;
    return MultipartUploadRecord::Principal{ChildOpt(node, "DisplayName"), ChildOpt(node, "ID")};
  };
  for (auto u : result.children("Upload")) {
    MultipartUploadRecord rec;
    rec.ChecksumAlgorithm = ChildOpt(u, "ChecksumAlgorithm");
    rec.ChecksumType = ChildOpt(u, "ChecksumType");
    // Stays unset both when the element is missing and when its time cannot be read.
    if (auto initiated = ChildOpt(u, "Initiated")) rec.Initiated = ParseHTTPTime(*initiated);
    rec.Initiator = principal(u.child("Initiator"));
    rec.Key = ChildOpt(u, "Key");
    rec.Owner = principal(u.child("Owner"));
    rec.StorageClass = ChildOpt(u, "StorageClass");
    rec.UploadId = ChildOpt(u, "UploadId");
    out.Uploads.push_back(std::move(rec));
  }
  out.NextUploadIdMarker = ChildOpt(result, "NextUploadIdMarker");
  out.NextKeyMarker = ChildOpt(result, "NextKeyMarker");
  out.IsTruncated = ChildBool(result, "IsTruncated");
  if (auto max = ChildInt(result, "MaxUploads")) out.MaxUploads = static_cast<int32_t>(*max);
  return out;
}

// A flat listing without a delimiter, in pages of 1000, the most S3 returns at once. For the
// following page pass NextContinuationToken from the page before.
Result<ListOutput> Client::ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                         const std::string& start_after, const std::string& continuation_token) const {
  return ListObjectsV2(
      ctx, bucket,
      ListV2Input{
          .Prefix = prefix, .StartAfter = start_after, .ContinuationToken = continuation_token, .MaxKeys = 1000});
}

Result<ListOutput> Client::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                         const ListV2Input& input) const {
  Call call{.op = "ListObjectsV2", .method = "GET", .bucket = bucket, .query = {{"list-type", "2"}}};
  if (!input.Delimiter.empty()) call.query.emplace_back("delimiter", input.Delimiter);
  if (input.MaxKeys) call.query.emplace_back("max-keys", std::to_string(*input.MaxKeys));
  // Sent even when empty, which lists the whole bucket.
  call.query.emplace_back("prefix", input.Prefix);
  if (!input.StartAfter.empty()) call.query.emplace_back("start-after", input.StartAfter);
  // The token is opaque and may contain characters special to a query; QueryText escapes it, so it
  // must be passed in as received.
  if (!input.ContinuationToken.empty()) call.query.emplace_back("continuation-token", input.ContinuationToken);
  auto body = DoForBody(ctx, call);
  if (!body) return Fail(body.error());
  auto doc = ParseXML("ListObjectsV2", *body);
  if (!doc) return Fail(doc.error());
  auto result = doc->child("ListBucketResult");
  ListOutput out;
  for (auto c : result.children("Contents")) {
    // A plain listing shows just the current version of each key and names no version, hence the
    // empty id and the fixed true.
    out.Objects.push_back(ListedObject{.Key = Child(c, "Key"),
                                       .ETag = Child(c, "ETag"),
                                       .LastModified = ParseHTTPTime(Child(c, "LastModified")),
                                       .Size = ChildInt(c, "Size"),
                                       .VersionId = "",
                                       .IsLatest = true});
  }
  for (auto p : result.children("CommonPrefixes")) out.CommonPrefixes.push_back(Child(p, "Prefix"));
  // A missing element counts as the last page, which ends a caller's paging loop.
  out.IsTruncated = ChildBool(result, "IsTruncated").value_or(false);
  out.NextContinuationToken = Child(result, "NextContinuationToken");
  return out;
}

// S3 also answers with success for a key that does not exist, so deleting twice is no error.
Error Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  auto body = DoForBody(ctx, {.op = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key});
  return body ? Error() : body.error();
}

// Failure has two levels: an error result means the request as a whole failed, while the returned
// vector names the keys the service could not delete. An empty vector means none were reported. S3
// takes up to 1000 keys per request, and the list is not split here.
Result<std::vector<DeleteObjectsError>> Client::DeleteObjects(const Context& ctx, const std::string& bucket,
                                                              const std::vector<std::string>& keys) const {
  pugi::xml_document req;
  auto root = req.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // pugixml escapes the key, so names with ampersands or angle brackets arrive intact.
  for (const auto& key : keys) root.append_child("Object").append_child("Key").text().set(key.c_str());
  std::ostringstream xml;
  req.save(xml, "", pugi::format_raw);
  Call call{
      .op = "DeleteObjects", .method = "POST", .bucket = bucket, .query = {{"delete", ""}}, .body_bytes = xml.str()};
  // The service refuses a multi-object delete without a digest of its body.
  Hasher md5(HashAlgorithm::kMD5);
  (void)md5.Update(*call.body_bytes);
  // The digest is taken over the exact bytes that are sent, so the XML must not change after this
  // point. The header wants the 16 raw bytes in base64, 24 characters, not the hex form.
  call.headers.emplace_back("content-md5", text::Base64Encode(md5.Sum()));
  call.headers.emplace_back("content-type", "application/xml");
  auto body = DoForBody(ctx, call);
  if (!body) return Fail(body.error());
  auto doc = ParseXML("DeleteObjects", *body);
  if (!doc) return Fail(doc.error());
  std::vector<DeleteObjectsError> failed;
  // Only the Error elements matter; the entries for deleted keys are skipped.
  for (auto e : doc->child("DeleteResult").children("Error")) {
    failed.push_back({.Key = Child(e, "Key"), .Code = Child(e, "Code"), .Message = Child(e, "Message")});
  }
  return failed;
}

// Pages go by a pair of markers, because one key can have more versions than fit on a page. Pass
// back both NextKeyMarker and NextVersionIdMarker to carry on in the middle of a key.
Result<ListOutput> Client::ListObjectVersions(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                              const std::string& key_marker,
                                              const std::string& version_id_marker) const {
  Call call{.op = "ListObjectVersions",
            .method = "GET",
            .bucket = bucket,
            .query = {{"versions", ""}, {"max-keys", "1000"}, {"prefix", prefix}}};
  if (!key_marker.empty()) call.query.emplace_back("key-marker", key_marker);
  if (!version_id_marker.empty()) call.query.emplace_back("version-id-marker", version_id_marker);
  auto body = DoForBody(ctx, call);
  if (!body) return Fail(body.error());
  auto doc = ParseXML("ListObjectVersions", *body);
  if (!doc) return Fail(doc.error());
  auto result = doc->child("ListVersionsResult");
  ListOutput out;
  // Delete markers are separate elements and are never handed out.
  for (auto v : result.children("Version")) {
    // Here the service says which version is current. A missing IsLatest counts as false, so an
    // entry is not taken for the current one without being told so.
    out.Objects.push_back(ListedObject{.Key = Child(v, "Key"),
                                       .ETag = Child(v, "ETag"),
                                       .LastModified = ParseHTTPTime(Child(v, "LastModified")),
                                       .Size = ChildInt(v, "Size"),
                                       .VersionId = Child(v, "VersionId"),
                                       .IsLatest = ChildBool(v, "IsLatest").value_or(false)});
  }
  out.IsTruncated = ChildBool(result, "IsTruncated").value_or(false);
  out.NextKeyMarker = Child(result, "NextKeyMarker");
  out.NextVersionIdMarker = Child(result, "NextVersionIdMarker");
  return out;
}

Result<std::string> Client::GetBucketVersioning(const Context& ctx, const std::string& bucket) const {
  auto body =
      DoForBody(ctx, {.op = "GetBucketVersioning", .method = "GET", .bucket = bucket, .query = {{"versioning", ""}}});
  if (!body) return Fail(body.error());
  auto doc = ParseXML("GetBucketVersioning", *body);
  if (!doc) return Fail(doc.error());
  // S3 leaves Status out for a bucket that never had versioning, which gives an empty string here,
  // distinct from "Enabled" and "Suspended".
  return Child(doc->child("VersioningConfiguration"), "Status");
}

// Asks with a HEAD on the bucket. S3 names the region even when it redirects or refuses the
// request, so an error that carries a region is still an answer. A success without the header
// gives an empty string, which callers have to handle as unknown.
Result<std::string> Client::GetBucketRegion(const Context& ctx, const std::string& bucket) const {
  auto rsp = Do(ctx, {.op = "HeadBucket", .method = "HEAD", .bucket = bucket});
  if (!rsp) {
    if (const auto* se = errors::As<ServiceError>(rsp.error()); se != nullptr && !se->BucketRegion.empty()) {
      return se->BucketRegion;
    }
    return Fail(rsp.error());
  }
  return (*rsp)->Header("x-amz-bucket-region");
}

// Computes a URL without contacting the service, so a missing bucket or key goes unnoticed until
// it is used. A base_endpoint replaces the configured one, for instance when clients reach the
// service by another host name; the host is signed, so it cannot be swapped afterwards.
Result<Client::Presigned> Client::Presign(const Context& ctx, const std::string& method, const std::string& bucket,
                                          const std::string& key, const aws::Pairs& query, std::chrono::seconds expires,
                                          const std::string& base_endpoint) const {
  const std::string region = region_.empty() ? "us-east-1" : region_;
  const Endpoint ep = ParseEndpoint(base_endpoint.empty() ? config_->Endpoint : base_endpoint, region);
  const Target target = MakeTarget(ep, config_->ForcePathStyle, bucket, key);
  auto creds = Credentials(ctx);
  if (!creds) return Fail(errors::Wrap(creds.error(), "s3 presign: get credentials"));
  // Host is the one header signed, so the holder of the URL needs to add none. The body is not
  // known yet and is therefore declared unsigned.
  aws::SigningRequest sr{method, target.path, query, {{"host", target.host}}, std::string(aws::kUnsignedPayload)};
  const std::string q = aws::PresignQuery(sr, {region, "s3", std::chrono::system_clock::now()}, creds->Keys, expires);
  // The query comes from the signer complete and already escaped, so it is appended as it is and
  // not passed through QueryText. The credentials that made the signature are returned with the
  // URL.
  return Presigned{target.prefix + target.path + "?" + q, *creds};
}

}  // namespace vexmor::block::s3
