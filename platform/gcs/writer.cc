// Uploads. An object that fits in one chunk goes up in one media upload when the writer is closed;
// a larger one opens a resumable session at its first full chunk and sends each further chunk as
// it fills, the last one with the total size, which is when the service stores the object. A
// writer abandoned before Close leaves at most an unfinished session, which the service discards.

#include <charconv>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/gcs/internal.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::gcs {

namespace {

class UploadWriter final : public Writer {
 public:
  UploadWriter(Client::Impl& client, Context ctx, std::string bucket, std::string object, WriterOptions options)
      : client_(client),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        object_(std::move(object)),
        options_(std::move(options)) {}

  Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (closed_) return errors::New("storage: write after close");
    buffer_.append(bytes);
    // A chunk goes out only once more bytes follow it, since only the last chunk may be short and
    // only it carries the total.
    const size_t chunk = client_.options.UploadChunkSize;
    while (buffer_.size() > chunk) {
      if (Error err = SendChunk(buffer_.substr(0, chunk), /*last=*/false)) return failed_ = err;
      buffer_.erase(0, chunk);
    }
    return {};
  }

  Result<ObjectAttrs> Close() override {
    if (failed_) return Fail(failed_);
    if (closed_) return Fail(errors::New("storage: writer already closed"));
    closed_ = true;
    if (session_.empty()) return MediaUpload();
    auto j = Chunk(buffer_, /*last=*/true);
    if (!j) return Fail(failed_ = j.error());
    return ParseObject(*j);
  }

 private:
  // The query parameters besides the upload type and the name.
  std::string OptionsQuery() const {
    std::string q = Query({{"kmsKeyName", options_.KMSKeyName}});
    if (options_.IfGenerationMatch) {
      q += fmt::format("{}ifGenerationMatch={}", q.empty() ? "" : "&", *options_.IfGenerationMatch);
    }
    return q;
  }

  // The object resource a multipart upload or a resumable session starts with.
  nlohmann::json Resource() const {
    nlohmann::json resource{{"name", object_}};
    if (!options_.Metadata.empty()) resource["metadata"] = options_.Metadata;
    return resource;
  }

  Result<ObjectAttrs> MediaUpload() {
    httpclient::Header header;
    if (Error err = AddKeyHeaders(header, options_.Key, "x-goog-encryption-")) return Fail(err);
    std::string query = "uploadType=media&" + Query({{"name", object_}});
    const std::string md5 = MD5Of(buffer_);
    if (!options_.Metadata.empty()) {
      // A boundary the data cannot plausibly hold; the service finds parts by it.
      const std::string boundary = fmt::format("vexmor-{:016x}{:016x}", std::random_device{}(), std::random_device{}());
      buffer_ = fmt::format(
          "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
          "Content-Type: application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
          boundary, Resource().dump(), buffer_);
      header.Set("Content-Type", "multipart/related; boundary=" + boundary);
      query = "uploadType=multipart&" + Query({{"name", object_}});
    } else {
      header.Set("Content-Type", "application/octet-stream");
    }
    if (const std::string kms = OptionsQuery(); !kms.empty()) query += "&" + kms;
    int attempts = 0;
    auto j = client_.Call(ctx_, "POST", client_.UploadURL(bucket_) + "?" + query, std::move(header),
                          httpclient::BytesBody(std::move(buffer_)), "storage: upload",
                          client_.RetryWrite(options_.IfGenerationMatch), /*authorize=*/true, &attempts);
    if (!j && attempts > 1 && errors::Is(j.error(), ErrPreconditionFailed)) return OursAfterAll(j.error(), md5);
    if (!j) return Fail(j.error());
    return ParseObject(*j);
  }

  // A conditional upload that was sent again can find its own first attempt stored, when that
  // attempt's answer was lost: the object then holds exactly these bytes and the upload succeeded.
  // Anything else keeps the precondition's failure.
  Result<ObjectAttrs> OursAfterAll(const Error& failed, const std::string& md5) {
    httpclient::Header header;
    if (Error err = AddKeyHeaders(header, options_.Key, "x-goog-encryption-")) return Fail(err);
    auto j = client_.Call(ctx_, "GET", client_.ObjectURL(bucket_, object_), std::move(header), nullptr,
                          "storage: attrs", /*retry=*/true);
    if (!j) return Fail(failed);
    auto attrs = ParseObject(*j);
    if (!attrs || md5.empty() || attrs->MD5 != md5) return Fail(failed);
    return attrs;
  }

  static std::string MD5Of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<char*>(digest), size);
  }

  Error Open() {
    httpclient::Header header;
    if (Error err = AddKeyHeaders(header, options_.Key, "x-goog-encryption-")) return err;
    header.Set("Content-Type", "application/json; charset=UTF-8");
    std::string query = "uploadType=resumable&" + Query({{"name", object_}});
    if (const std::string kms = OptionsQuery(); !kms.empty()) query += "&" + kms;
    // Opening a session stores nothing, so it is always tried again.
    auto rsp = client_.Send(ctx_, "POST", client_.UploadURL(bucket_) + "?" + query, std::move(header),
                            httpclient::BytesBody(Resource().dump()), /*retry=*/true);
    if (!rsp) return errors::Wrap(rsp.error(), "storage: start upload");
    if ((*rsp)->status_code != 200 && (*rsp)->status_code != 201) {
      return ErrorFromResponse(**rsp, "storage: start upload");
    }
    session_ = (*rsp)->header.Get("Location");
    if (auto drained = ReadJSON(**rsp, 64 * 1024); !drained)
      return errors::Wrap(drained.error(), "storage: start upload");
    if (session_.empty()) return errors::New("storage: start upload: answer names no upload session");
    return {};
  }

  Error SendChunk(std::string bytes, bool last) {
    auto j = Chunk(std::move(bytes), last);
    return j ? Error{} : j.error();
  }

  // Sends the chunk that starts at sent_ and returns once the session holds all of it: the
  // service may keep only part of what a request carried (308 with a shorter Range), and then the
  // rest goes again; after a failed connection or a passing error (408, 429, 5xx) the session is
  // asked what it holds and the upload goes on from there. The last chunk carries the total and
  // yields the stored object's resource.
  //
  // The session URI is the upload's credential: it is sent without the bearer token, so that an
  // answer naming another host can learn nothing beyond this one upload.
  Result<nlohmann::json> Chunk(std::string bytes, bool last) {
    if (session_.empty()) {
      if (Error err = Open()) return Fail(err);
    }
    const int64_t first = sent_, end = sent_ + static_cast<int64_t>(bytes.size());
    const std::string total = last ? std::to_string(end) : "*";
    Backoff backoff(client_.options.Retry, ctx_);
    bool ask = false;  // the next request asks what the session holds instead of sending
    for (;;) {
      httpclient::Header header;
      if (Error err = AddKeyHeaders(header, options_.Key, "x-goog-encryption-")) return Fail(err);
      std::string rest = ask ? std::string() : bytes.substr(static_cast<size_t>(sent_ - first));
      header.Set("Content-Range", rest.empty() ? fmt::format("bytes */{}", total)
                                               : fmt::format("bytes {}-{}/{}", sent_, end - 1, total));
      auto rsp = client_.Send(ctx_, "PUT", session_, std::move(header), httpclient::BytesBody(std::move(rest)),
                              /*retry=*/false, /*authorize=*/false);
      if (!rsp) {
        // The transport's text names the session URI, which must not reach a log line: keep only
        // the failure's identities.
        Error err = errors::WithCauses("storage: upload chunk: the upload session could not be reached", {rsp.error()});
        if (!RetryableFailure(ctx_, rsp.error()) || !backoff.Wait()) return Fail(err);
        ask = true;
        continue;
      }
      const int status = (*rsp)->status_code;
      if (status == 200 || status == 201) {
        if (last) return ReadJSON(**rsp, 1024 * 1024);
        Discard(**rsp);
        return Fail(errors::Errorf("storage: upload chunk: the service stored the object after {} of more bytes", end));
      }
      if (status == 308) {
        auto held = Held((*rsp)->header.Get("Range"));
        Discard(**rsp);
        if (!held) return Fail(held.error());
        // Bytes the service once confirmed cannot go missing, nor can it hold more than was sent.
        if (*held < sent_ || *held > end) {
          return Fail(errors::Errorf(
              "storage: upload chunk: service holds {} bytes after {} were confirmed and {} sent", *held, sent_, end));
        }
        const bool progressed = *held > sent_;
        sent_ = *held;
        if (sent_ == end && !last) return nlohmann::json::object();
        // A send that the service took nothing of waits like a failure, so that a session that
        // never takes anything ends with the back-off.
        if (!ask && !progressed && !backoff.Wait()) {
          return Fail(errors::Errorf("storage: upload chunk: the service takes no more bytes after {}", sent_));
        }
        ask = false;
        continue;
      }
      Error err = ErrorFromResponse(**rsp, "storage: upload chunk");
      if (!RetryableStatus(status) || !backoff.Wait()) return Fail(err);
      ask = true;
    }
  }

  // The number of bytes a session holds, from the Range of its 308 answer ("bytes=0-N"; none
  // without the header).
  static Result<int64_t> Held(const std::string& range) {
    if (range.empty()) return int64_t{0};
    int64_t last = -1;
    if (!range.starts_with("bytes=0-") ||
        std::from_chars(range.data() + 8, range.data() + range.size(), last).ptr != range.data() + range.size() ||
        last < 0) {
      return Fail(errors::Errorf("storage: upload chunk: unexpected Range {}", text::Quote(range.substr(0, 64))));
    }
    return last + 1;
  }

  Client::Impl& client_;
  const Context ctx_;
  const std::string bucket_;
  const std::string object_;
  const WriterOptions options_;
  std::string buffer_;   // bytes not sent yet; at most one chunk after Write returns
  std::string session_;  // resumable session URI once opened
  int64_t sent_ = 0;     // bytes the session holds, as it last said
  Error failed_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Writer>> Client::NewWriter(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const WriterOptions& options) {
  if (options.Key && options.Key->size() != 32) return Fail(ErrInvalidEncryptionKey);
  if (bucket.empty() || object.empty()) return Fail(errors::New("storage: bucket and object names are required"));
  return std::unique_ptr<Writer>(std::make_unique<UploadWriter>(*impl_, ctx, bucket, object, options));
}

}  // namespace vexmor::gcs
