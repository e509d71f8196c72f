// The five stores: which bucket each opens, how it resolves names and how it keeps a write that
// must not overwrite from replacing a file.

#include <fmt/format.h>

#include "deltorn/blob/mux.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/path/path.h"
#include "deltorn/store/base_store.h"
#include "platform/context/context.h"
#include "platform/httpclient/url.h"

namespace deltorn::store {

namespace errors = vexmor::errors;
using vexmor::context::Background;

namespace {

blob::URLMux& MuxOr(blob::URLMux* mux) { return mux ? *mux : blob::DefaultURLMux(); }

std::string WithoutScheme(const std::string& path, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// The storage refused a conditional upload because the object exists.
Error AlreadyExists(const Error& e, const std::string& key) {
  // Only the failed precondition, which SetIfNotExists asks for, becomes ErrFileAlreadyExists;
  // other failures pass through unchanged.
  if (errors::Is(e, blob::ErrFailedPrecondition)) return err::Wrap(err::ErrFileAlreadyExists, key);
  return e;
}

// baseStore::Write installs this only for writes that must not overwrite, so an overwriting upload
// carries no condition.
Error SetIfNotExists(blob::UploadOptions& o) {
  o.IfNotExists = true;
  return {};
}

Result<StorePtr> Make(SchemeStore::Options options, baseStore s, std::string dir_url) {
  // SchemeStore matches names by this prefix and cuts off its length. Without the final slash,
  // "_delta_log/x" would give the key "/x", and a sibling such as "_delta_log2/x" would match as
  // well.
  options.dir_url = dir_url.ends_with('/') ? std::move(dir_url) : dir_url + "/";
  return StorePtr(std::make_shared<SchemeStore>(std::move(options), std::move(s)));
}

}  // namespace

Result<blob::BucketPtr> OpenLogBucket(const std::string& log_path, blob::URLMux* mux) {
  auto url = internal::util::path::ConvertToBlobURL(log_path);
  if (!url) return vexmor::Fail(url.error());
  return MuxOr(mux).OpenBucket(Background(), *url);
}

namespace {

// A store whose storage refuses, by itself, an upload over an existing object: no existence check
// ahead of the write.
Result<StorePtr> ConditionalWriteStore(const std::string& path, blob::URLMux* mux, std::string_view scheme) {
  // The storage decides between concurrent writers at upload time, so the store takes no lock and
  // this holds across processes too.
  auto bucket = OpenLogBucket(path, mux);
  if (!bucket) return vexmor::Fail(bucket.error());
  const std::string log_dir = WithoutScheme(path, scheme);
  // The failure text stays empty because no check runs, and Make fills dir_url from the last
  // argument.
  return Make({.scheme = std::string(scheme),
               .base_path = log_dir,
               .check_then_write = false,
               .check_failure_text = "",
               .dir_url = {}},
              baseStore(log_dir, *std::move(bucket), SetIfNotExists, AlreadyExists), path);
}

}  // namespace

Result<StorePtr> NewFileLogStore(const std::string& path, blob::URLMux* mux) {
  auto bucket = OpenLogBucket(path, mux);
  if (!bucket) return vexmor::Fail(bucket.error());
  // Besides the check under the store's mutex, the file system itself refuses to replace an
  // existing commit file (a link, not a rename), so writers in other processes or through other
  // store objects cannot both win one version.
  return Make({.scheme = "file",
               .base_path = WithoutScheme(path, "file"),
               .check_then_write = true,
               .check_failure_text = "something wrong when checking for existence of ",
               .dir_url = {}},
              baseStore(path, *std::move(bucket), SetIfNotExists, AlreadyExists), path);
}

// The upload callback sets no condition, so the refusal to overwrite rests on the existence check
// under this store's mutex. Writers of one log directory must therefore share one store object for
// it to hold between them.
Result<StorePtr> NewS3LogStore(const std::string& path, blob::URLMux* mux) {
  auto bucket = OpenLogBucket(path, mux);
  if (!bucket) return vexmor::Fail(bucket.error());
  const std::string log_dir = WithoutScheme(path, "s3");
  return Make({.scheme = "s3",
               .base_path = log_dir,
               .check_then_write = true,
               .check_failure_text = "s3 failed to check existing file ",
               .dir_url = {}},
              baseStore(
                  log_dir, *std::move(bucket), [](blob::UploadOptions&) { return Error(); },
                  [](const Error& e, const std::string&) { return e; }),
              path);
}

Result<StorePtr> NewAzureBlobLogStore(const std::string& path, blob::URLMux* mux) {
  return ConditionalWriteStore(path, mux, "azblob");
}

Result<StorePtr> NewGCSLogStore(const std::string& path, blob::URLMux* mux) {
  return ConditionalWriteStore(path, mux, "gs");
}

// The bucket is opened from the whole URL and then narrowed to the log directory, so keys are
// relative to it as in the other stores. As with S3, overwrites are refused by the check under the
// mutex alone.
Result<StorePtr> NewS3CompatLogStore(const vexmor::httpclient::URL& url, blob::URLMux* mux) {
  auto bucket = MuxOr(mux).OpenBucket(Background(), url.String());
  if (!bucket) return vexmor::Fail(bucket.error());
  // Object keys hold the decoded path: "%20" in the URL is a space in the key.
  auto path = vexmor::httpclient::Unescape(url.escaped_path);
  if (!path) return vexmor::Fail(path.error());
  // A table path is accepted too: "/main/t1" becomes "main/t1/_delta_log/".
  std::string log_dir = handleLogDirPath(*path);
  auto prefixed = blob::NewPrefixedBucket(*std::move(bucket), log_dir);
  return Make({.scheme = "s3",
               .base_path = log_dir,
               .check_then_write = true,
               .check_failure_text = "s3 failed to check existing file ",
               .dir_url = {}},
              baseStore(
                  std::move(log_dir), std::move(prefixed), [](blob::UploadOptions&) { return Error(); },
                  [](const Error& e, const std::string&) { return e; }),
              url.String());
}

// Parsing serves to pick the scheme; the stores get the text as given, except the last one, which
// takes the parsed URL. A scheme outside this list ends in ErrIllegalArgument.
Result<StorePtr> New(const std::string& path, blob::URLMux* mux) {
  auto url = vexmor::httpclient::ParseURL(path);
  if (!url) return vexmor::Fail(errors::Wrapf(url.error(), "error in parsing {} for Store", path));
  if (url->scheme == "file") return NewFileLogStore(path, mux);
  if (url->scheme == "azblob") return NewAzureBlobLogStore(path, mux);
  if (url->scheme == "gs") return NewGCSLogStore(path, mux);
  if (url->scheme == "s3") return NewS3LogStore(path, mux);
  if (url->scheme == "vexmor") return NewS3CompatLogStore(*url, mux);
  return vexmor::Fail(
      err::Wrap(err::ErrIllegalArgument, fmt::format("unsupported schema {} to create log store", path)));
}

}  // namespace deltorn::store
