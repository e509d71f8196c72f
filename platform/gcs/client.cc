/*
 * Each operation builds a JSON API URL and key headers, sends them through Impl::Send, and turns
 * the answer into attributes or an error. Send owns authorization and retries; Call adds the
 * status check and JSON parsing on top of it, and ParseObject makes the result. NewRangeReader
 * uses Send directly, because an object's bytes must stream instead of being collected, and wraps
 * the body in a reader that can reopen the download. Such a reader refers to the client's Impl for
 * its options and connection, so the Client must outlive the bodies it hands out.
 */
#include "platform/gcs/client.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "platform/aws/sigv4.h"
#include "platform/gcs/internal.h"
#include "platform/httpclient/client.h"
#include "platform/text/text.h"

namespace vexmor::gcs {

namespace {

// Answers of the JSON API are small records and pages of at most 1000 of them.
constexpr size_t kMaxJSONAnswer = 32 * 1024 * 1024;
// Passing this limit costs only the service's message: ErrorFromResponse then builds its error
// from the status alone.
constexpr size_t kMaxErrorAnswer = 64 * 1024;
// A copy that the service has not finished after this many calls is not converging.
constexpr int kMaxRewriteCalls = 10000;

// Names enter a URL path only through this encoding, so that reserved characters in a bucket,
// object or account name do not change the path's structure.
std::string Segment(std::string_view s) { return aws::URIEncode(s, false); }

// A missing field and one of another type both come back empty, so callers cannot tell them apart.
// Numbers are not converted: a size sent as 5 instead of "5" reads as absent.
std::string StringOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent field is no error and gives the epoch, Time{}; only text that is present but malformed
// fails. The cast brings the parsed time to the system clock's own resolution.
Result<Time> TimeOf(const nlohmann::json& j, const char* name) {
  const std::string s = StringOf(j, name);
  if (s.empty()) return Time{};
  auto t = text::ParseRFC3339(s);
  if (!t) return Fail(errors::Wrapf(t.error(), "object field {}", name));
  return Time(std::chrono::duration_cast<Time::duration>(t->time_since_epoch()));
}

// The ifGenerationMatch value of a write, empty without a precondition.
std::string Generation(const WriterOptions& o) {
  // A required generation of 0 becomes "0", not an empty string, so Query keeps it and the "must
  // not exist yet" condition reaches the service.
  return o.IfGenerationMatch ? std::to_string(*o.IfGenerationMatch) : std::string();
}

// The generation an answer names, when it is a number: it goes into a query.
std::string Generation(const std::string& header) {
  // Twenty digits are enough for the largest unsigned 64-bit number. Anything else gives an empty
  // string, which ResumingBody takes as "cannot resume", and the digits-only rule lets Reopen
  // append the value to a URL without escaping.
  const bool digits = !header.empty() && header.size() <= 20 &&
                      std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? header : std::string();
}

// A body that yields nothing, for reads of zero bytes.
class EmptyBody final : public httpclient::BodyReader {
 public:
  // Zero bytes without an error is how a body reports its end.
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  std::optional<int64_t> Length() const override { return 0; }
};

// The body of a read that picks up where it broke off: after a failed connection it asks again
// for the bytes not read yet, of the same generation of the object, so that a read never joins
// two versions; another object stored meanwhile fails the read (412) instead. Each break gets its
// own back-off, so that a long read survives breaks hours apart.
class ResumingBody final : public httpclient::BodyReader {
 public:
  // With offset 100 and length 50, pos_ starts at 100 and end_ is 150. length_ must stay declared
  // before body_: members are initialized in declaration order, and body is moved from when body_
  // is set.
  ResumingBody(Client::Impl& client, Context ctx, std::string url, httpclient::Header header, int64_t offset,
               int64_t length, std::string generation, std::shared_ptr<httpclient::BodyReader> body)
      : client_(client),
        ctx_(std::move(ctx)),
        url_(std::move(url)),
        header_(std::move(header)),
        pos_(offset),
        end_(length < 0 ? -1 : offset + length),
        generation_(std::move(generation)),
        length_(body->Length()),
        body_(std::move(body)) {}

  // Bytes that arrive advance pos_, which is what Reopen later asks from. A failed read is handled
  // here and the loop reads again from the new body, so the caller sees either data, the end, or a
  // failure that could not be repaired.
  Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      auto n = body_->Read(buf, size);
      if (n) {
        pos_ += static_cast<int64_t>(*n);
        // Progress ends the current break, so the next one starts with fresh waits. Breaks that
        // follow each other without a single byte between them share one back-off and therefore
        // use up its limits.
        if (*n > 0) backoff_.reset();
        return n;
      }
      // The original failure goes to the caller when the body was closed, when no generation is
      // known to pin the object, or when the failure is not one worth retrying.
      if (closed_ || generation_.empty() || !RetryableFailure(ctx_, n.error())) return n;
      // Created at the break and not with the reader; otherwise the time spent streaming would
      // count against MaxElapsed.
      if (!backoff_) backoff_.emplace(client_.options.Retry, ctx_);
      if (!backoff_->Wait()) return n;
      body_->Close();
      // Reopen has its own retries inside Send, so a failure here is final for this call.
      if (Error err = Reopen()) return Fail(err);
    }
  }

  // The flag keeps a Read after Close from opening a new connection when the closed body reports a
  // failure.
  void Close() override {
    closed_ = true;
    body_->Close();
  }
  std::optional<int64_t> Length() const override { return length_; }

 private:
  Error Reopen() {
    httpclient::Header header = header_;
    // HTTP ranges include their last byte, hence end_ - 1. A read of 50 bytes from offset 100 that
    // broke after 20 asks for bytes=120-149; one without an end asks for bytes=120-.
    header.Set("Range", end_ < 0 ? fmt::format("bytes={}-", pos_) : fmt::format("bytes={}-{}", pos_, end_ - 1));
    // url_ already ends in "?alt=media", so the condition can be joined with "&".
    auto rsp = client_.Send(ctx_, "GET", url_ + "&ifGenerationMatch=" + generation_, std::move(header), nullptr,
                            /*retry=*/true);
    if (!rsp) return errors::Wrap(rsp.error(), "storage: read");
    // Only a partial answer will do. A 200 would carry the object from its first byte, and joining
    // that at pos_ would corrupt the stream.
    if ((*rsp)->status_code != 206) return ErrorFromResponse(**rsp, "storage: read");
    body_ = (*rsp)->body ? (*rsp)->body : std::make_shared<EmptyBody>();
    return {};
  }

  Client::Impl& client_;
  const Context ctx_;
  const std::string url_;
  // Holds the customer key headers, which each reopened request has to send again.
  const httpclient::Header header_;  // without Range
  int64_t pos_;                      // the object's offset of the next byte
  const int64_t end_;                // offset after the last byte asked for; -1: the object's end
  const std::string generation_;     // empty: the answer named none, and the read cannot resume
  // Taken from the first answer and kept, so that it describes the whole read and not just the
  // remainder after a reopening.
  const std::optional<int64_t> length_;
  std::shared_ptr<httpclient::BodyReader> body_;
  // Set only from a break until the next bytes arrive.
  std::optional<Backoff> backoff_;
  bool closed_ = false;
};

}  // namespace

// Pairs with an empty value are left out, so callers can list optional parameters unconditionally:
// ifGenerationMatch "0" with an empty kmsKeyName gives "ifGenerationMatch=0". No leading "?" is
// written, and the result may be empty.
std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += httpclient::QueryEscape(name) + "=" + httpclient::QueryEscape(value);
  }
  return out;
}

// No key means no headers and success. The length is checked before the first header is set, so a
// rejected key leaves header untouched. The prefix lets Copy put the source's key and the
// destination's key side by side in one request.
Error AddKeyHeaders(httpclient::Header& header, const EncryptionKey& key, std::string_view prefix) {
  if (!key) return {};
  if (key->size() != 32) return ErrInvalidEncryptionKey;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
  const std::string p(prefix);
  header.Set(p + "algorithm", "AES256");
  header.Set(p + "key", text::Base64Encode(*key));
  // The digest is of the raw key, and its 32 raw bytes are encoded, not their hexadecimal form.
  header.Set(p + "key-sha256", text::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
  return {};
}

// Collects the body up to max_bytes and closes it on success and failure alike. A missing or empty
// body counts as an empty object, which lets a 204 answer pass as a success.
Result<nlohmann::json> ReadJSON(httpclient::Response& rsp, size_t max_bytes) {
  std::string body;
  char buf[16384];
  Error failed;
  while (rsp.body) {
    auto n = rsp.body->Read(buf, sizeof buf);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each block, so memory use can pass the limit by at most one buffer of 16 KiB.
    if (body.size() > max_bytes) {
      failed = errors::Errorf("storage: answer larger than {} bytes", max_bytes);
      break;
    }
  }
  if (rsp.body) rsp.body->Close();
  if (failed) return Fail(failed);
  if (body.empty()) return nlohmann::json::object();
  // The false turns off the parser's exceptions; bad input comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(errors::New("storage: answer is not JSON"));
  return j;
}

// Consumes and closes the body. Failing to read or parse it is not reported, as the status matters
// more: a 404 whose message is "No such object" gives "storage: attrs: googleapi: Error 404: No
// such object", and without a usable body the text stops after 404.
Error ErrorFromResponse(httpclient::Response& rsp, std::string_view what) {
  std::string message;
  if (auto j = ReadJSON(rsp, kMaxErrorAnswer); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_object()) message = StringOf(*it, "message");
  }
  // The service's message is outside input: keep it to one readable line of bounded length.
  if (message.size() > 512) message.resize(512);
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string text =
      fmt::format("{}: googleapi: Error {}{}{}", what, rsp.status_code, message.empty() ? "" : ": ", message);
  // A 404 carries ErrObjectNotExist alone, so testing for ErrServiceError does not match it,
  // whereas a 412 matches both of its causes.
  if (rsp.status_code == 404) return errors::WithCauses(text, {ErrObjectNotExist});
  if (rsp.status_code == 412) return errors::WithCauses(text, {ErrPreconditionFailed, ErrServiceError});
  return errors::WithCauses(text, {ErrServiceError});
}

// Absent fields keep their defaults, but a malformed digest, size or time fails the whole object
// rather than returning attributes that are partly wrong.
Result<ObjectAttrs> ParseObject(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(errors::New("storage: object resource is not a JSON object"));
  ObjectAttrs a;
  a.Bucket = StringOf(j, "bucket");
  a.Name = StringOf(j, "name");
  a.ETag = StringOf(j, "etag");
  if (const std::string md5 = StringOf(j, "md5Hash"); !md5.empty()) {
    auto raw = text::Base64Decode(md5);
    if (!raw) return Fail(errors::New("storage: object md5Hash is not base64"));
    a.MD5 = *raw;
  }
  if (const std::string size = StringOf(j, "size"); !size.empty()) {
    try {
      // stoll stops quietly at the first character that is not a digit: "12x" gives 12 with used
      // at 2 of 3 characters. The throw sends that case, and negative sizes, to the same handler
      // as stoll's own failures.
      size_t used = 0;
      a.Size = std::stoll(size, &used);
      if (used != size.size() || a.Size < 0) throw std::invalid_argument(size);
    } catch (const std::exception&) {
      return Fail(errors::New("storage: object size is not a number"));
    }
  }
  auto created = TimeOf(j, "timeCreated");
  auto updated = TimeOf(j, "updated");
  if (!created) return Fail(created.error());
  if (!updated) return Fail(updated.error());
  a.Created = *created;
  a.Updated = *updated;
  if (auto it = j.find("customerEncryption"); it != j.end() && it->is_object()) {
    a.CustomerKeySHA256 = StringOf(*it, "keySha256");
  }
  a.KMSKeyName = StringOf(j, "kmsKeyName");
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) a.Metadata[key] = value.get<std::string>();
    }
  }
  if (auto it = j.find("contexts"); it != j.end() && it->is_object()) {
    // A contexts object without entries still gives a present, empty map, distinct from an absent
    // one. {"custom": {"team": {"value": "a"}}} becomes team = a; an entry of another shape keeps
    // its key with an empty value.
    std::map<std::string, std::string> contexts;
    if (auto custom = it->find("custom"); custom != it->end() && custom->is_object()) {
      for (const auto& [key, value] : custom->items())
        contexts[key] = value.is_object() ? StringOf(value, "value") : "";
    }
    a.Contexts = std::move(contexts);
  }
  return a;
}

// The endpoint has no trailing slash here because the constructor strips it.
std::string Client::Impl::ObjectsURL(std::string_view bucket) const {
  return options.Endpoint + "/storage/v1/b/" + Segment(bucket) + "/o";
}
std::string Client::Impl::ObjectURL(std::string_view bucket, std::string_view object) const {
  return ObjectsURL(bucket) + "/" + Segment(object);
}
std::string Client::Impl::UploadURL(std::string_view bucket) const {
  return options.Endpoint + "/upload/storage/v1/b/" + Segment(bucket) + "/o";
}

// Returns the last answer whatever its status, so callers must check it themselves. An error means
// that the URL was bad, no token could be had, or the request itself failed.
Result<httpclient::ResponsePtr> Client::Impl::Send(const Context& ctx, std::string method, const std::string& url,
                                                   httpclient::Header header,
                                                   std::shared_ptr<httpclient::BodyReader> body, bool retry,
                                                   bool authorize, int* attempts) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  // One back-off serves all attempts, so its elapsed time runs from before the first one.
  Backoff backoff(options.Retry, ctx);
  int sent = 0;
  for (;;) {
    httpclient::Header attempt_header = header;
    if (authorize) {
      // Asked for on each attempt: a token that expired during the waits is replaced.
      auto token = options.Tokens->Token(ctx);
      if (!token) return Fail(token.error());
      if (!token->empty()) attempt_header.Set("Authorization", "Bearer " + *token);
    }
    auto rsp = http->Do(httpclient::Request{method, *parsed, std::move(attempt_header), body, ctx});
    // Written after each request, so the count also holds when the last one failed. It stays
    // untouched if the first token cannot be fetched.
    if (attempts != nullptr) *attempts = ++sent;
    const bool again = retry && (rsp ? RetryableStatus((*rsp)->status_code) : RetryableFailure(ctx, rsp.error()));
    // The order matters: the body is rewound only if a retry is wanted, and the wait comes last,
    // so a body that cannot be replayed returns at once without sleeping. The answer returned here
    // is still unread, which leaves its error text for the caller.
    if (!again || (body && !body->Rewind()) || !backoff.Wait()) return rsp;
    if (rsp) Discard(**rsp);
  }
}

// For calls whose answer is JSON or empty. Statuses other than 200, 201 and 204 become errors,
// including other 2xx codes, so a caller that expects one of those has to use Send.
Result<nlohmann::json> Client::Impl::Call(const Context& ctx, std::string method, const std::string& url,
                                          httpclient::Header header, std::shared_ptr<httpclient::BodyReader> body,
                                          std::string_view what, bool retry, bool authorize, int* attempts) {
  auto rsp = Send(ctx, std::move(method), url, std::move(header), std::move(body), retry, authorize, attempts);
  if (!rsp) return Fail(errors::Wrap(rsp.error(), what));
  if ((*rsp)->status_code != 200 && (*rsp)->status_code != 201 && (*rsp)->status_code != 204) {
    return Fail(ErrorFromResponse(**rsp, what));
  }
  auto j = ReadJSON(**rsp, kMaxJSONAnswer);
  if (!j) return Fail(errors::Wrap(j.error(), what));
  return j;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  while (!options.Endpoint.empty() && options.Endpoint.back() == '/') options.Endpoint.pop_back();
  while (!options.IAMEndpoint.empty() && options.IAMEndpoint.back() == '/') options.IAMEndpoint.pop_back();
  // The defaults are filled in before the options are moved into impl_, so Send and Backoff can
  // use Tokens, Now and Sleep without checking for null.
  if (!options.Tokens) options.Tokens = NoAuth();
  if (!options.Retry.Now) options.Retry.Now = [] { return std::chrono::steady_clock::now(); };
  if (!options.Retry.Sleep) {
    options.Retry.Sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  }
  impl_->http = options.HTTP ? options.HTTP : httpclient::NewClient({});
  impl_->options = std::move(options);
}

Client::~Client() = default;

Result<ObjectAttrs> Client::Attrs(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const EncryptionKey& key) {
  httpclient::Header header;
  if (Error err = AddKeyHeaders(header, key, "x-goog-encryption-")) return Fail(err);
  auto j = impl_->Call(ctx, "GET", impl_->ObjectURL(bucket, object), std::move(header), nullptr, "storage: attrs",
                       /*retry=*/true);
  if (!j) return Fail(j.error());
  return ParseObject(*j);
}

Result<std::shared_ptr<httpclient::BodyReader>> Client::NewRangeReader(const Context& ctx, const std::string& bucket,
                                                                       const std::string& object, int64_t offset,
                                                                       int64_t length, const EncryptionKey& key) {
  httpclient::Header header;
  if (Error err = AddKeyHeaders(header, key, "x-goog-encryption-")) return Fail(err);
  if (offset < 0) return Fail(errors::Errorf("storage: invalid offset {} < 0", offset));
  // An inclusive range cannot express zero bytes: offset 100 would give 100-99.
  if (length == 0) {
    // Nothing to read, but a missing object is still reported as missing.
    auto attrs = Attrs(ctx, bucket, object, key);
    if (!attrs) return Fail(attrs.error());
    return std::shared_ptr<httpclient::BodyReader>(std::make_shared<EmptyBody>());
  }
  // Two headers are kept: this one for the first request, and the one without a Range for
  // ResumingBody, which computes a new range at each reopening.
  httpclient::Header ranged = header;
  // Offset 100 and length 50 ask for bytes=100-149. A negative length from offset 0 sends no Range
  // at all and gets the whole object.
  if (length > 0) {
    ranged.Set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  } else if (offset > 0) {
    ranged.Set("Range", fmt::format("bytes={}-", offset));
  }
  const std::string url = impl_->ObjectURL(bucket, object) + "?alt=media";
  // The retries here end once an answer has arrived; failures while its body is being read are
  // ResumingBody's task.
  auto rsp = impl_->Send(ctx, "GET", url, std::move(ranged), nullptr, /*retry=*/true);
  if (!rsp) return Fail(errors::Wrap(rsp.error(), "storage: read"));
  if ((*rsp)->status_code != 200 && (*rsp)->status_code != 206) {
    return Fail(ErrorFromResponse(**rsp, "storage: read"));
  }
  if (!(*rsp)->body) return std::shared_ptr<httpclient::BodyReader>(std::make_shared<EmptyBody>());
  return std::shared_ptr<httpclient::BodyReader>(
      std::make_shared<ResumingBody>(*impl_, ctx, url, std::move(header), offset, length,
                                     Generation((*rsp)->header.Get("x-goog-generation")), (*rsp)->body));
}

// A rewrite may need several calls. Each unfinished answer gives a token that the next call sends
// back to continue: the first call carries none, an answer with done false and token T leads to a
// second call with rewriteToken=T, and the answer with done true holds the new object. Key headers
// and the precondition are repeated on each call.
Result<ObjectAttrs> Client::Copy(const Context& ctx, const std::string& src_bucket, const std::string& src_object,
                                 const EncryptionKey& src_key, const std::string& dst_bucket,
                                 const std::string& dst_object, const WriterOptions& dst) {
  httpclient::Header header;
  if (Error err = AddKeyHeaders(header, src_key, "x-goog-copy-source-encryption-")) return Fail(err);
  if (Error err = AddKeyHeaders(header, dst.Key, "x-goog-encryption-")) return Fail(err);
  header.Set("Content-Type", "application/json; charset=UTF-8");
  const std::string base =
      impl_->ObjectURL(src_bucket, src_object) + "/rewriteTo/b/" + Segment(dst_bucket) + "/o/" + Segment(dst_object);
  std::string token;
  for (int call = 0; call < kMaxRewriteCalls; ++call) {
    const std::string query = Query(
        {{"destinationKmsKeyName", dst.KMSKeyName}, {"ifGenerationMatch", Generation(dst)}, {"rewriteToken", token}});
    auto j = impl_->Call(ctx, "POST", query.empty() ? base : base + "?" + query, header, httpclient::BytesBody("{}"),
                         "storage: copy", impl_->RetryWrite(dst.IfGenerationMatch));
    if (!j) return Fail(j.error());
    if (j->is_object() && j->value("done", false)) {
      auto resource = j->find("resource");
      if (resource == j->end()) return Fail(errors::New("storage: copy: finished copy names no object"));
      return ParseObject(*resource);
    }
    token = j->is_object() ? StringOf(*j, "rewriteToken") : std::string();
    // Going on without a token would start the copy over from the beginning.
    if (token.empty()) return Fail(errors::New("storage: copy: unfinished copy without a rewrite token"));
  }
  return Fail(errors::Errorf("storage: copy: not finished after {} calls", kMaxRewriteCalls));
}

// The order of sources is the order of their bytes in the target. One set of key headers covers
// the whole request, so there is no way to give a separate key for each source.
Result<ObjectAttrs> Client::Compose(const Context& ctx, const std::string& bucket, const std::string& target,
                                    const std::vector<std::string>& sources, const WriterOptions& options) {
  if (sources.empty()) return Fail(ErrNoComposeSources);
  httpclient::Header header;
  if (Error err = AddKeyHeaders(header, options.Key, "x-goog-encryption-")) return Fail(err);
  header.Set("Content-Type", "application/json; charset=UTF-8");
  nlohmann::json body{{"sourceObjects", nlohmann::json::array()},
                      {"destination", {{"bucket", bucket}, {"name", target}}}};
  // The double braces make each entry an object, {"name": source}; a single pair would become an
  // array of two strings.
  for (const auto& source : sources) body["sourceObjects"].push_back({{"name", source}});
  const std::string query = Query({{"ifGenerationMatch", Generation(options)}, {"kmsKeyName", options.KMSKeyName}});
  const std::string url = impl_->ObjectURL(bucket, target) + "/compose" + (query.empty() ? "" : "?" + query);
  auto j = impl_->Call(ctx, "POST", url, std::move(header), httpclient::BytesBody(body.dump()), "storage: compose",
                       impl_->RetryWrite(options.IfGenerationMatch));
  if (!j) return Fail(j.error());
  return ParseObject(*j);
}

Error Client::Delete(const Context& ctx, const std::string& bucket, const std::string& object) {
  // Delete takes no precondition, so it counts as an unconditional write and is repeated only if
  // the client's options allow that for such writes.
  auto j = impl_->Call(ctx, "DELETE", impl_->ObjectURL(bucket, object), {}, nullptr, "storage: delete",
                       impl_->RetryWrite(std::nullopt));
  return j ? Error{} : j.error();
}

Result<std::string> Client::SignedURL(const Context& ctx, const std::string& bucket, const std::string& object,
                                      SignedURLOptions opts, Time now) {
  // An access id and a means to sign belong together. If either is missing, the client's signer
  // supplies the identity, replacing even an id the caller gave, because a signature by one
  // account under another's name would not verify.
  if (opts.GoogleAccessID.empty() || (opts.PrivateKeyPEM.empty() && !opts.SignBytes)) {
    if (!impl_->options.Signer) {
      return Fail(
          errors::WithCauses("storage: unable to detect default GoogleAccessID: the client has no "
                             "service account to sign with",
                             {ErrSignedURLOptions}));
    }
    opts.GoogleAccessID = impl_->options.Signer->ClientEmail;
    opts.PrivateKeyPEM = impl_->options.Signer->PrivateKeyPEM;
    if (opts.PrivateKeyPEM.empty()) {
      // Captures ctx and opts by reference, which holds because the signing happens inside this
      // call, before either goes out of scope.
      opts.SignBytes = [&](std::string_view data) { return impl_->SignBlob(ctx, opts.GoogleAccessID, data); };
    }
  }
  auto endpoint = httpclient::ParseURL(impl_->options.Endpoint);
  if (!endpoint) return Fail(endpoint.error());
  // The host is part of what a V4 signature covers, so it has to be the one requests will reach,
  // including when the endpoint has been replaced.
  opts.Scheme = endpoint->scheme;
  opts.Hostname = endpoint->host;
  return SignedURLV4(bucket, object, opts, now);
}

// Data and signature both travel as base64, but the caller passes and receives raw bytes, as with
// a local key.
Result<std::string> Client::Impl::SignBlob(const Context& ctx, const std::string& account, std::string_view data) {
  httpclient::Header header;
  header.Set("Content-Type", "application/json; charset=UTF-8");
  const std::string url = options.IAMEndpoint + "/v1/projects/-/serviceAccounts/" + Segment(account) + ":signBlob";
  const nlohmann::json body{{"payload", text::Base64Encode(data)}};
  // Signing changes nothing, so it is tried again like a read.
  auto j = Call(ctx, "POST", url, std::move(header), httpclient::BytesBody(body.dump()), "storage: signBlob",
                /*retry=*/true);
  if (!j) return Fail(j.error());
  const std::string signed_blob = j->is_object() ? StringOf(*j, "signedBlob") : std::string();
  auto signature = text::Base64Decode(signed_blob);
  // Emptiness is tested separately, since an absent field reads as an empty string and decoding
  // that need not fail.
  if (signed_blob.empty() || !signature) return Fail(errors::New("storage: signBlob: answer holds no signedBlob"));
  return *signature;
}

Error Client::Close() { return {}; }

}  // namespace vexmor::gcs
