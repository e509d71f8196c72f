/*
 * Sends blob requests to the Azure storage REST API and turns the answers into results or typed
 * errors. A ServiceClient builds one Pipeline holding the endpoint, credential and HTTP client,
 * and the clients made from it share that object. A public method describes its request as a Call
 * and passes it to Do, which signs, sends and retries it. A 2xx answer comes back from Do with its
 * body unread, so the method must parse it, drain it or hand it to its caller. Writing a blob in
 * blocks takes two steps: stage the blocks, then commit the list of their ids.
 */
#include "pkg/block/azure/client.h"

// Records and calls name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/httpclient/errors.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::block::azure {

using vexmor::azure::Pairs;

// State shared by the service, container and blob clients. It is filled once in the ServiceClient
// constructor and passed on as const, so requests read it without changing it.
struct Pipeline {
  std::string endpoint;   // without a trailing "/"
  // Needed for signing only: the endpoint already contains this path, so the URL is built without
  // it.
  std::string base_path;  // the endpoint's escaped path ("/account" for a test endpoint), or ""
  // Takes precedence over token when both are set; see Authorize.
  std::optional<vexmor::azure::SharedKeyCredential> key;
  // Asked anew for every attempt, so a retry can go out with a fresher token.
  TokenSource token;
  std::shared_ptr<httpclient::Doer> http;
  // Limit for one attempt, not for the whole call with its retries and waits. Zero means no limit.
  std::chrono::nanoseconds try_timeout{0};
};

namespace {

// Counts the first send too, so a call is retried at most twice.
constexpr int kMaxAttempts = 3;

// One request as a client method describes it. Do leaves it unchanged and derives the URL, common
// headers and credential from it for each attempt.
struct Call {
  // Appears only in error texts.
  std::string op;
  std::string method;
  std::string path;  // escaped, below the endpoint: "/container/blob"
  // Kept decoded because both QueryText and the shared key signature start from the plain values;
  // escaping here would escape them twice in the URL.
  Pairs query;       // decoded
  Pairs headers;
  // A view, not a copy: the bytes must outlive Do, which sends them again on a retry.
  std::optional<std::string_view> body;
  bool streams = false;  // the answer's body is read after the call returns
};

// Answers the client parses: a listing page holds at most 5,000 entries, every other answer a
// few kilobytes. Anything longer was not sent by the service.
constexpr size_t kMaxListAnswer = 32 << 20;
// Also bounds error bodies and how much Drain reads before it gives up on a connection.
constexpr size_t kMaxSmallAnswer = 1 << 20;

// Reads an unneeded body to its end, so that the connection is kept, unless it is longer than an
// answer can be: then it is left unread and the connection closes with the answer.
void Drain(Reader& r) {
  char buf[16 * 1024];
  // The total is checked between reads, so the last one may pass the limit by less than one
  // buffer. A read error just ends the loop: the status has already decided the outcome of the
  // call.
  for (size_t total = 0; total < kMaxSmallAnswer;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// Throttling and server-side failures that may pass by themselves. Other statuses, such as 404 or
// 412, would give the same answer again and end the call at once.
bool Retryable(int status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

// Joins the pairs in their given order, without a leading "?". For example, comp=block and
// blockid=QQ== become "comp=block&blockid=QQ%3D%3D". No pairs give an empty string, which Do uses
// to leave out the "?".
std::string QueryText(const Pairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += httpclient::QueryEscape(name) + "=" + httpclient::QueryEscape(value);
  }
  return out;
}

// Adds the Authorization header, from the shared key if there is one and otherwise from the token
// source. The signature covers the headers passed in, so those that need signing must be in place
// before this call.
Error Authorize(const Pipeline& p, const Context& ctx, const Call& call, const std::string& full_path, Pairs& headers) {
  if (p.key) {
    vexmor::azure::SharedKeyRequest sr{call.method, full_path, call.query, headers};
    // The body length is part of what is signed, and goes in only when there is a body with at
    // least one byte.
    if (call.body && !call.body->empty()) sr.headers.emplace_back("Content-Length", std::to_string(call.body->size()));
    headers.emplace_back("Authorization", vexmor::azure::SharedKeyAuthorization(sr, *p.key));
    return {};
  }
  if (!p.token) return errors::New("no credential");
  auto token = p.token(ctx);
  if (!token) return token.error();
  headers.emplace_back("Authorization", "Bearer " + *token);
  return {};
}

// Builds the error for an answer outside 2xx. The code comes from the x-ms-error-code header, else
// from the XML body's Code element, else from the status text. The header matters for HEAD
// requests, whose answers have no body. A body that can't be read or parsed only costs the
// message; the status is still reported.
Error AnswerError(const Call& call, httpwire::HttpResponse& r) {
  ServiceError se{.StatusCode = r.status_code,
                  .ErrorCode = r.Header("x-ms-error-code"),
                  .Message = "",
                  .RequestID = r.Header("x-ms-request-id")};
  auto body = ReadLimited(r, kMaxSmallAnswer);
  pugi::xml_document doc;
  if (body && !body->empty() && doc.load_buffer(body->data(), body->size())) {
    auto err = doc.child("Error");
    if (se.ErrorCode.empty()) se.ErrorCode = err.child("Code").child_value();
    se.Message = err.child("Message").child_value();
  }
  if (se.ErrorCode.empty()) se.ErrorCode = r.status;
  // The message's first line: the service appends request ids and times on the next ones.
  std::string message = se.Message.substr(0, se.Message.find('\n'));
  while (!message.empty() && message.back() == '\r') message.pop_back();
  // The text carries the shortened message, while the attached ServiceError keeps the full one for
  // callers that inspect it, as HasErrorCode does with the code.
  return errors::Typed(
      fmt::format("azure {}: status {} {}, code {}: {}", call.op, r.status_code, r.status, se.ErrorCode, message), se);
}

// Runs a call for up to kMaxAttempts tries and returns the first 2xx answer with its body unread.
// Transport errors and retryable statuses lead to another try; when none is left, the error of the
// last one is returned.
Result<std::unique_ptr<httpwire::HttpResponse>> Do(const Pipeline& p, const Context& ctx, const Call& call) {
  const std::string full_path = p.base_path + call.path;
  const std::string query = QueryText(call.query);
  Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      // Doubles from 200 ms: attempt 2 waits 200 * (1 << 0) = 200 ms and attempt 3 waits 200 * (1
      // << 1) = 400 ms. If the caller's context ends during the wait, its error is returned
      // instead of the last attempt's.
      const auto wait = std::chrono::milliseconds(200) * (1 << (attempt - 2));
      if (ctx.WaitUntil(std::chrono::steady_clock::now() + wait))
        return Fail(errors::Wrap(ctx.Err(), "azure " + call.op));
    }
    Context try_ctx = ctx;
    CancelFunc cancel;
    // A streamed body is read after Do has returned, so a deadline set here would cut off a long
    // download. Such calls are bound by the caller's context alone.
    if (p.try_timeout.count() > 0 && !call.streams) {
      std::tie(try_ctx, cancel) =
          context::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(p.try_timeout));
    }
    // Rebuilt from the call's own headers on each attempt: the date must be current and the
    // signature covers it, so headers of an earlier attempt can't be reused.
    Pairs headers = call.headers;
    headers.emplace_back("x-ms-version", std::string(vexmor::azure::kServiceVersion));
    headers.emplace_back("x-ms-date", vexmor::azure::HTTPDate(std::chrono::system_clock::now()));
    // Must follow the headers above, so that the signature includes them. The token is fetched
    // under the caller's context, and a credential failure ends the call without a retry.
    if (Error err = Authorize(p, ctx, call, full_path, headers))
      return Fail(errors::Wrapf(err, "azure {}: credential", call.op));
    httpwire::HttpRequest req{.method = call.method,
                              .url = p.endpoint + call.path + (query.empty() ? "" : "?" + query),
                              .headers = std::move(headers),
                              .body = nullptr,
                              .body_length = 0,
                              .body_bytes = std::nullopt,
                              .body_view = call.body};
    auto rsp = httpwire::Send(*p.http, try_ctx, req);
    if (p.try_timeout.count() > 0 && !call.streams) cancel();
    if (!rsp) {
      last = errors::Wrapf(rsp.error(), "azure {}", call.op);
      // Tests the caller's context, not the attempt's: an attempt that ran into try_timeout is
      // retried, while a cancelled call stops here. An invalid request or an untrusted certificate
      // would fail the same way again.
      if (ctx.Done() || errors::Is(last, httpclient::ErrInvalidRequest) ||
          errors::Is(last, httpclient::ErrUntrustedCertificate)) {
        return Fail(last);
      }
      continue;
    }
    if ((*rsp)->status_code >= 200 && (*rsp)->status_code < 300) return rsp;
    // Overwrites the error of earlier attempts, so the caller sees the latest one.
    last = AnswerError(call, **rsp);
    if (!Retryable((*rsp)->status_code)) break;
  }
  return Fail(last);
}

// An answer whose body is not needed: read to its end so the connection is reused.
Error DoAndDrain(const Pipeline& p, const Context& ctx, const Call& call) {
  auto rsp = Do(p, ctx, call);
  if (!rsp) return rsp.error();
  Drain(**rsp);
  return {};
}

// Tells a missing header (nullopt) from one that is present but empty (an empty string).
std::optional<std::string> HeaderOpt(const httpwire::HttpResponse& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

// Gives the decoded digest bytes, not the base64 text. A missing, empty or malformed value is
// nullopt, so a bad checksum header never fails the request it came with.
std::optional<std::string> DecodeMD5(const std::optional<std::string>& b64) {
  if (!b64 || b64->empty()) return std::nullopt;
  auto raw = text::Base64Decode(*b64);
  if (!raw) return std::nullopt;
  return raw;
}

std::optional<int64_t> ParseInt(const std::string& s) {
  // Accepts plain digits only, so a sign or a space gives nullopt. The empty check is needed
  // because all_of is true for an empty string. Eighteen digits always fit an int64_t, whose
  // maximum has nineteen, so stoll can't throw.
  if (s.empty() || !std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c) != 0; }) || s.size() > 18) {
    return std::nullopt;
  }
  return std::stoll(s);
}

CommitResult MakeCommitResult(const httpwire::HttpResponse& r) {
  CommitResult out;
  out.ETag = HeaderOpt(r, "etag");
  out.LastModified = httpwire::ParseHTTPTime(r.Header("last-modified"));
  return out;
}

// An empty name gives the container's own path, "/container", which the container calls use.
std::string EscapeBlobPath(const std::string& container, const std::string& name) {
  std::string out = "/" + httpclient::PathSegmentEscape(container);
  if (!name.empty()) out += "/" + httpclient::PathEscape(name);
  return out;
}

// HTTP ranges include their last byte, hence the - 1: offset 100 and count 50 give
// "bytes=100-149". A count of zero or less means up to the end, "bytes=100-". Callers leave the
// header out when both are zero.
std::string Range(int64_t offset, int64_t count) {
  return count > 0 ? fmt::format("bytes={}-{}", offset, offset + count - 1) : fmt::format("bytes={}-", offset);
}

}  // namespace

Result<std::string> ReadLimited(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past the limit. An answer of exactly limit
    // bytes is accepted; a longer one is an error, not a truncated result.
    if (out.size() + *n > limit) return Fail(errors::Errorf("answer longer than {} bytes", limit));
    out.append(buf, *n);
  }
}

// Lets callers tell service failures apart by code. An error that holds no ServiceError, such as a
// failed connection, gives false.
bool HasErrorCode(const Error& err, std::string_view code) {
  const auto* se = errors::As<ServiceError>(err);
  return se != nullptr && se->ErrorCode == code;
}

BlobClient::BlobClient(std::shared_ptr<const Pipeline> pipeline, std::string container, std::string name)
    : pipeline_(std::move(pipeline)), container_(std::move(container)), name_(std::move(name)) {
  // Built once for callers; the requests derive their path from container_ and name_ again.
  url_ = pipeline_->endpoint + EscapeBlobPath(container_, name_);
}

// Uploads one block, which is not part of the blob's content until CommitBlockList names its id.
// The id is sent as given, without being base64-encoded here.
Result<StageResult> BlobClient::StageBlock(const Context& ctx, const std::string& block_id, std::string_view body,
                                           const std::string& lease_id) const {
  Call call{.op = "StageBlock",
            .method = "PUT",
            .path = EscapeBlobPath(container_, name_),
            .query = {{"comp", "block"}, {"blockid", block_id}},
            .headers = {},
            .body = body};
  if (!lease_id.empty()) call.headers.emplace_back("x-ms-lease-id", lease_id);
  auto rsp = Do(*pipeline_, ctx, call);
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return StageResult{DecodeMD5(HeaderOpt(**rsp, "content-md5"))};
}

// Like StageBlock, but the service fetches the bytes from source_url itself, so the request has no
// body. No separate credential for the source is sent: the URL must grant access on its own.
// Offset and count both zero take the whole source.
Result<StageResult> BlobClient::StageBlockFromURL(const Context& ctx, const std::string& block_id,
                                                  const std::string& source_url, int64_t offset, int64_t count) const {
  Call call{.op = "StageBlockFromURL",
            .method = "PUT",
            .path = EscapeBlobPath(container_, name_),
            .query = {{"comp", "block"}, {"blockid", block_id}},
            .headers = {{"x-ms-copy-source", source_url}}};
  if (offset != 0 || count != 0) call.headers.emplace_back("x-ms-source-range", Range(offset, count));
  auto rsp = Do(*pipeline_, ctx, call);
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return StageResult{DecodeMD5(HeaderOpt(**rsp, "content-md5"))};
}

// Makes the blob out of staged blocks, in the order of ids. content_md5 is expected as raw digest
// bytes and is encoded here, the reverse of DecodeMD5.
Result<CommitResult> BlobClient::CommitBlockList(const Context& ctx, const std::vector<std::string>& ids,
                                                 const std::optional<std::string>& tier,
                                                 const std::optional<std::string>& content_md5,
                                                 bool if_none_match) const {
  pugi::xml_document doc;
  auto list = doc.append_child("BlockList");
  // "Latest" has the service look for the id among the uncommitted blocks first and then among the
  // committed ones.
  for (const auto& id : ids) list.append_child("Latest").text().set(id.c_str());
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } writer;
  doc.save(writer, "", pugi::format_raw);
  const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + writer.out;
  // The call only views body, so that local string has to stay alive until Do returns.
  Call call{.op = "CommitBlockList",
            .method = "PUT",
            .path = EscapeBlobPath(container_, name_),
            .query = {{"comp", "blocklist"}},
            .headers = {{"Content-Type", "application/xml"}},
            .body = body};
  if (tier) call.headers.emplace_back("x-ms-access-tier", *tier);
  if (content_md5) call.headers.emplace_back("x-ms-blob-content-md5", text::Base64Encode(*content_md5));
  // Makes the commit conditional on no blob existing under this name; otherwise the service
  // refuses it and the caller gets an error.
  if (if_none_match) call.headers.emplace_back("If-None-Match", "*");
  auto rsp = Do(*pipeline_, ctx, call);
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return MakeCommitResult(**rsp);
}

// Hands over the answer as soon as a 2xx status arrives, with the body still to be read by the
// caller. Retries cover only the time up to that point: a connection lost in the middle of the
// body is the caller's to handle.
Result<std::unique_ptr<httpwire::HttpResponse>> BlobClient::Download(const Context& ctx, int64_t offset,
                                                                     int64_t count) const {
  Call call{.op = "Download", .method = "GET", .path = EscapeBlobPath(container_, name_), .streams = true};
  if (offset != 0 || count != 0) call.headers.emplace_back("x-ms-range", Range(offset, count));
  return Do(*pipeline_, ctx, call);
}

namespace {
// Reads everything from headers, since a HEAD answer has nothing else. Absent headers leave their
// optional fields empty.
BlobProperties MakeProperties(const httpwire::HttpResponse& r) {
  BlobProperties p;
  p.ContentLength = ParseInt(r.Header("content-length"));
  p.ContentMD5 = DecodeMD5(HeaderOpt(r, "content-md5"));
  p.ETag = HeaderOpt(r, "etag");
  p.LastModified = httpwire::ParseHTTPTime(r.Header("last-modified"));
  p.AccessTier = HeaderOpt(r, "x-ms-access-tier");
  p.CopyStatus = HeaderOpt(r, "x-ms-copy-status");
  p.CopyProgress = HeaderOpt(r, "x-ms-copy-progress");
  for (const auto& [name, value] : r.headers) {
    // The prefix is 10 characters long, so "x-ms-meta-owner" is stored as "owner". The comparison
    // is case-sensitive and relies on header names being held in lower case.
    if (name.starts_with("x-ms-meta-")) p.Metadata[name.substr(10)] = value;
  }
  return p;
}
}  // namespace

Result<BlobProperties> BlobClient::GetProperties(const Context& ctx) const {
  auto rsp = Do(*pipeline_, ctx, {.op = "GetProperties", .method = "HEAD", .path = EscapeBlobPath(container_, name_)});
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return MakeProperties(**rsp);
}

// Asks for a synchronous copy, so success means the data has been copied, unlike StartCopyFromURL.
Result<CommitResult> BlobClient::CopyFromURL(const Context& ctx, const std::string& source_url) const {
  auto rsp = Do(*pipeline_, ctx,
                {.op = "CopyFromURL",
                 .method = "PUT",
                 .path = EscapeBlobPath(container_, name_),
                 .headers = {{"x-ms-copy-source", source_url}, {"x-ms-requires-sync", "true"}}});
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return MakeCommitResult(**rsp);
}

// May return while the copy is still running. Progress shows in the CopyStatus and CopyProgress
// fields of GetProperties, and the returned id is what AbortCopyFromURL needs.
Result<StartCopyResult> BlobClient::StartCopyFromURL(const Context& ctx, const std::string& source_url) const {
  auto rsp = Do(*pipeline_, ctx,
                {.op = "StartCopyFromURL",
                 .method = "PUT",
                 .path = EscapeBlobPath(container_, name_),
                 .headers = {{"x-ms-copy-source", source_url}}});
  if (!rsp) return Fail(rsp.error());
  Drain(**rsp);
  return StartCopyResult{HeaderOpt(**rsp, "x-ms-copy-status"), (*rsp)->Header("x-ms-copy-id")};
}

Error BlobClient::AbortCopyFromURL(const Context& ctx, const std::string& copy_id) const {
  return DoAndDrain(*pipeline_, ctx,
                    {.op = "AbortCopyFromURL",
                     .method = "PUT",
                     .path = EscapeBlobPath(container_, name_),
                     .query = {{"comp", "copy"}, {"copyid", copy_id}},
                     .headers = {{"x-ms-copy-action", "abort"}}});
}

Error BlobClient::Delete(const Context& ctx) const {
  return DoAndDrain(*pipeline_, ctx, {.op = "Delete", .method = "DELETE", .path = EscapeBlobPath(container_, name_)});
}

ContainerClient::ContainerClient(std::shared_ptr<const Pipeline> pipeline, std::string name)
    : pipeline_(std::move(pipeline)), name_(std::move(name)) {
  url_ = pipeline_->endpoint + EscapeBlobPath(name_, "");
}

// An existing container is reported as an error; a caller that accepts this can check the code
// with HasErrorCode.
Error ContainerClient::Create(const Context& ctx) const {
  return DoAndDrain(*pipeline_, ctx,
                    {.op = "CreateContainer",
                     .method = "PUT",
                     .path = EscapeBlobPath(name_, ""),
                     .query = {{"restype", "container"}}});
}

// Fetches one page. An empty marker starts at the beginning; for the following page, pass the
// NextMarker of this one, with the same prefix. An empty NextMarker means the listing is complete.
Result<ListBlobsPage> ContainerClient::ListBlobsFlat(const Context& ctx, const std::string& prefix,
                                                     const std::string& marker, bool include_metadata) const {
  Call call{.op = "ListBlobs",
            .method = "GET",
            .path = EscapeBlobPath(name_, ""),
            .query = {{"restype", "container"}, {"comp", "list"}, {"marker", marker}}};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (include_metadata) call.query.emplace_back("include", "metadata");
  auto rsp = Do(*pipeline_, ctx, call);
  if (!rsp) return Fail(rsp.error());
  auto body = ReadLimited(**rsp, kMaxListAnswer);
  if (!body) return Fail(errors::Wrap(body.error(), "azure ListBlobs: read answer"));
  pugi::xml_document doc;
  if (auto parsed = doc.load_buffer(body->data(), body->size()); !parsed) {
    return Fail(errors::Errorf("azure ListBlobs: decode answer: {}", parsed.description()));
  }
  auto root = doc.child("EnumerationResults");
  // pugixml gives an empty string for an element that is absent, so no separate checks are needed
  // for the markers.
  ListBlobsPage page{
      .Marker = root.child("Marker").child_value(), .NextMarker = root.child("NextMarker").child_value(), .Blobs = {}};
  for (auto blob : root.child("Blobs").children("Blob")) {
    ListedBlob b;
    b.Name = blob.child("Name").child_value();
    auto props = blob.child("Properties");
    // The element is tested first so that a missing property stays unset rather than becoming an
    // empty value.
    if (auto cl = props.child("Content-Length")) b.Properties.ContentLength = ParseInt(cl.child_value());
    if (auto md5 = props.child("Content-MD5")) b.Properties.ContentMD5 = DecodeMD5(std::string(md5.child_value()));
    if (auto etag = props.child("Etag")) b.Properties.ETag = etag.child_value();
    b.Properties.LastModified = httpwire::ParseHTTPTime(props.child("Last-Modified").child_value());
    if (auto tier = props.child("AccessTier")) b.Properties.AccessTier = tier.child_value();
    // Metadata names are case-insensitive to the service; they are kept in lower case.
    for (auto m : blob.child("Metadata").children()) {
      std::string name = m.name();
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      b.Properties.Metadata[name] = m.child_value();
    }
    page.Blobs.push_back(std::move(b));
  }
  return page;
}

ServiceClient::ServiceClient(std::string endpoint, std::optional<vexmor::azure::SharedKeyCredential> shared_key,
                             TokenSource token, ServiceClientOptions options) {
  auto p = std::make_shared<Pipeline>();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  p->endpoint = endpoint;
  // The constructor can't return an error: an endpoint that doesn't parse leaves base_path empty.
  if (auto url = httpclient::ParseURL(endpoint)) p->base_path = url->escaped_path;
  p->key = std::move(shared_key);
  p->token = std::move(token);
  p->http = options.http ? options.http : httpwire::NewHTTPClient(false);
  p->try_timeout = options.try_timeout;
  // From here on the pipeline is shared. Clients made from it hold their own reference and stay
  // usable after this ServiceClient is gone.
  pipeline_ = std::move(p);
}

const std::string& ServiceClient::URL() const { return pipeline_->endpoint; }

std::shared_ptr<ContainerClient> ServiceClient::NewContainerClient(std::string name) const {
  return std::make_shared<ContainerClient>(pipeline_, std::move(name));
}

// Requests a key valid from start to expiry, both sent as ISO 8601 times in whole seconds.
Result<vexmor::azure::UserDelegationKey> ServiceClient::GetUserDelegationKey(const Context& ctx, Time start,
                                                                             Time expiry) const {
  const std::string body =
      fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?><KeyInfo><Start>{}</Start><Expiry>{}</Expiry></KeyInfo>",
                  vexmor::azure::ISO8601Seconds(start), vexmor::azure::ISO8601Seconds(expiry));
  auto rsp = Do(*pipeline_, ctx,
                {.op = "GetUserDelegationKey",
                 .method = "POST",
                 .path = "/",
                 .query = {{"restype", "service"}, {"comp", "userdelegationkey"}},
                 .headers = {{"Content-Type", "application/xml"}},
                 .body = body});
  if (!rsp) return Fail(rsp.error());
  auto answer = ReadLimited(**rsp, kMaxSmallAnswer);
  if (!answer) return Fail(errors::Wrap(answer.error(), "azure GetUserDelegationKey: read answer"));
  pugi::xml_document doc;
  if (auto parsed = doc.load_buffer(answer->data(), answer->size()); !parsed) {
    return Fail(errors::Errorf("azure GetUserDelegationKey: decode answer: {}", parsed.description()));
  }
  auto k = doc.child("UserDelegationKey");
  // Filled by position: the order here must match the members of UserDelegationKey. All values are
  // strings, so a swapped pair would still compile.
  vexmor::azure::UserDelegationKey key{k.child("SignedOid").child_value(),     k.child("SignedTid").child_value(),
                                       k.child("SignedStart").child_value(),   k.child("SignedExpiry").child_value(),
                                       k.child("SignedService").child_value(), k.child("SignedVersion").child_value(),
                                       k.child("Value").child_value()};
  // Well-formed XML of another shape would otherwise pass as a key with empty fields.
  if (key.Value.empty()) return Fail(errors::New("azure GetUserDelegationKey: answer without a key"));
  return key;
}

}  // namespace vexmor::block::azure
