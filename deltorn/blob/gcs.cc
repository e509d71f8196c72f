// The Google Cloud Storage driver over the system's Cloud Storage client. Credentials come from the
// file GOOGLE_APPLICATION_CREDENTIALS names; STORAGE_EMULATOR_HOST points at an emulator.

#include "deltorn/blob/cloud.h"
#include "platform/gcs/client.h"
#include "platform/httpclient/http.h"

namespace deltorn::blob {

namespace errors = vexmor::errors;
namespace gcs = vexmor::gcs;

namespace {

// Adapts an HTTP response body to the Reader interface. It closes the body when destroyed, so a
// caller that stops reading early still releases it.
class BodyStream final : public Reader {
 public:
  explicit BodyStream(std::shared_ptr<vexmor::httpclient::BodyReader> body) : body_(std::move(body)) {}
  ~BodyStream() override { body_->Close(); }
  Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf.data(), buf.size()); }

 private:
  std::shared_ptr<vexmor::httpclient::BodyReader> body_;
};

// Shares one client among its calls and keeps no state between them; listings continue from the
// token alone.
class GCSBucket final : public Bucket {
 public:
  GCSBucket(std::shared_ptr<gcs::Client> client, std::string bucket)
      : client_(std::move(client)), bucket_(std::move(bucket)) {}

  Result<ReaderPtr> NewReader(const Context& ctx, const std::string& key) override {
    auto body = client_->NewRangeReader(ctx, bucket_, key, 0, -1, std::nullopt);
    if (!body) {
      // Only the client's "object does not exist" error gains the portable code. Its text stays,
      // and other failures pass through as they are.
      if (errors::Is(body.error(), gcs::ErrObjectNotExist)) {
        return vexmor::Fail(WithCode(body.error(), ErrNotFound));
      }
      return vexmor::Fail(body.error());
    }
    return ReaderPtr(std::make_unique<BodyStream>(*std::move(body)));
  }

  Error Write(const Context& ctx, const std::string& key, Reader& data, const WriterOptions& options) override {
    auto upload = ApplyBeforeWrite(options);
    if (!upload) return upload.error();
    gcs::WriterOptions writer_options;
    if (upload->IfNotExists) writer_options.IfGenerationMatch = 0;  // no object of the name may exist
    auto writer = client_->NewWriter(ctx, bucket_, key, writer_options);
    if (!writer) return writer.error();
    // Nothing is stored unless Close succeeds, so a failure of data leaves no object.
    auto copied = vexmor::block::CopyTo(data, [&](std::string_view bytes) { return (*writer)->Write(bytes); });
    if (!copied) return copied.error();
    auto closed = (*writer)->Close();
    if (!closed) {
      // The create-only condition is settled when the upload is finished, so a lost race shows up
      // here and not while the data is being written.
      if (errors::Is(closed.error(), gcs::ErrPreconditionFailed)) {
        return WithCode(closed.error(), ErrFailedPrecondition);
      }
      return closed.error();
    }
    return {};
  }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    auto attrs = client_->Attrs(ctx, bucket_, key);
    if (attrs) return true;
    // Only a definite "does not exist" answers false. Other failures are returned as errors, so a
    // caller does not take an unreachable service for a free name.
    if (errors::Is(attrs.error(), gcs::ErrObjectNotExist)) return false;
    return vexmor::Fail(attrs.error());
  }

  Result<ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token,
                        int page_size) override {
    // The token is the last name handed out: the next page starts right after it.
    gcs::ListQuery query;
    query.Prefix = prefix;
    query.StartOffset = page_token;
    // Asks for just the three properties that a ListObject is filled from.
    query.Fields = {"name", "size", "updated"};
    query.PageSize = page_size;
    auto it = client_->List(ctx, bucket_, query);
    ListPage page;
    // With page_size 0 or less the loop runs until the objects end, and the result is one page
    // without a token.
    while (page_size <= 0 || page.Objects.size() < static_cast<size_t>(page_size)) {
      auto next = it->Next();
      if (!next) return vexmor::Fail(next.error());
      if (!*next) return page;
      // After a first page p/00 to p/02 the token is p/02, and the next query begins with that
      // same name. Skipping it makes the page start at p/03, and the skipped entry does not count
      // towards page_size.
      if ((*next)->Name == page_token) continue;  // StartOffset includes the name itself
      // A negative size is raised to 0 before the cast to unsigned, which would otherwise make it
      // enormous.
      page.Objects.push_back(
          {(*next)->Name, (*next)->Updated, static_cast<uint64_t>(std::max<int64_t>(0, (*next)->Size))});
    }
    // Looks one object beyond a full page. With six objects at three a page the second page is
    // full but nothing follows, so it carries no token and the caller is spared an empty third
    // page.
    auto more = it->Next();
    if (!more) return vexmor::Fail(more.error());
    if (*more) page.NextPageToken = page.Objects.back().Key;
    return page;
  }

 private:
  const std::shared_ptr<gcs::Client> client_;
  const std::string bucket_;
};

class GCSOpener final : public BucketURLOpener {
 public:
  Result<BucketPtr> OpenBucketURL(const Context&, const vexmor::httpclient::URL& url) override {
    // The prefix parameter is taken out by the mux beforehand, so whatever is left here is unknown
    // to this driver and is refused.
    if (!url.raw_query.empty()) {
      return vexmor::Fail(errors::Errorf("open bucket {}: gs URLs take no query parameters", url.Redacted()));
    }
    auto options = gcs::OptionsFromCredentials("", "");
    if (!options) return vexmor::Fail(options.error());
    // Each opened bucket gets a client of its own, which lives as long as the bucket. The URL's
    // host is the bucket name.
    return BucketPtr(std::make_shared<GCSBucket>(std::make_shared<gcs::Client>(*std::move(options)), url.host));
  }
};

}  // namespace

std::shared_ptr<BucketURLOpener> NewGCSURLOpener() { return std::make_shared<GCSOpener>(); }

}  // namespace deltorn::blob
