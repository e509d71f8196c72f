/*
 * Reads and writes objects through S3 clients, starting from a configuration merged out of
 * settings and environment. NewAdapter loads that configuration, puts it in a client cache and
 * lets the options adjust the finished adapter. The object operations resolve their ObjectPointer
 * to bucket, key and version id, take the client for that bucket from the cache, and turn a
 * missing object into false or ErrDataNotFound. Put sends a body of known size in one request and
 * leaves size -1 to managerUpload, which buffers 5 MiB pieces. A sized Put also stores the
 * response's server name, which RuntimeStats hands out later.
 */
#include "pkg/block/s3/adapter.h"

#include <cstdlib>

#include <fmt/format.h>

#include "pkg/block/s3/report.h"
#include "pkg/block/s3/walker.h"
#include "pkg/logging/logging.h"
#include "platform/aws/chain.h"
#include "platform/aws/sts.h"

namespace vexmor::block::s3 {

using internal::OperationReport;
using internal::TrimQuotes;

// ---- metrics ----

const OperationHistograms& Histograms() {
  // Built on first use and kept for the life of the process, so registration and the accessors
  // below share the same two histograms. Initialisation of a function-local static is thread-safe.
  static const OperationHistograms h = NewOperationHistograms("s3");
  return h;
}

const std::shared_ptr<metrics::HistogramVec>& OperationDuration() { return Histograms().duration; }
const std::shared_ptr<metrics::HistogramVec>& OperationSize() { return Histograms().size; }

Error RegisterMetrics(metrics::Registry& registry) {
  // Stops at the first error, so the size histogram stays unregistered when the duration one is
  // refused.
  if (Error err = registry.Register(OperationDuration())) return err;
  return registry.Register(OperationSize());
}

namespace {

// An unset variable reads as an empty string, so LoadConfig treats unset and empty alike and moves
// on to its next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Result<ClientConfig> LoadConfig(const Context&, const params::S3& settings) {
  ClientConfig cfg;
  // The first non-empty value wins: the settings, then AWS_REGION, then AWS_DEFAULT_REGION. With
  // none of them set the region stays empty.
  cfg.Region = !settings.Region.empty()     ? settings.Region
               : !Env("AWS_REGION").empty() ? Env("AWS_REGION")
                                            : Env("AWS_DEFAULT_REGION");
  cfg.Endpoint = settings.Endpoint;
  cfg.ForcePathStyle = settings.ForcePathStyle;
  // Only a positive value replaces the default in ClientConfig; the stall timeout below follows
  // the same rule.
  if (settings.MaxRetries > 0) cfg.MaxAttempts = static_cast<int>(settings.MaxRetries);
  cfg.SkipVerify = settings.SkipVerifyCertificateTestOnly;
  if (settings.StallTimeout > std::chrono::nanoseconds::zero()) cfg.StallTimeout = settings.StallTimeout;
  // Must come after SkipVerify and StallTimeout are settled, since the HTTP client is built from
  // both.
  cfg.HTTP = NewHTTPClient(cfg.SkipVerify, cfg.StallTimeout);
  cfg.LogRetries = settings.ClientLogRetries;
  cfg.LogRequest = settings.ClientLogRequest;
  const auto& wi = settings.WebIdentity;
  // Uses the region resolved above rather than the raw setting, so an environment region reaches
  // the credential chain too. Without a WebIdentity section both of its durations are passed as
  // zero.
  auto creds =
      aws::LoadCredentials({.Static = {settings.Credentials.AccessKeyID, settings.Credentials.SecretAccessKey,
                                       settings.Credentials.SessionToken},
                            .Profile = settings.Profile,
                            .CredentialsFile = settings.CredentialsFile,
                            .Region = cfg.Region,
                            .WebIdentitySessionDuration = wi ? wi->SessionDuration : std::chrono::nanoseconds::zero(),
                            .ExpiryWindow = wi ? wi->SessionExpiryWindow : std::chrono::nanoseconds::zero(),
                            .ExpiryWindowJitterFraction = 0,
                            .HTTP = nullptr,
                            .Env = nullptr,
                            .Clock = nullptr});
  if (!creds) return Fail(creds.error());
  cfg.Credentials = *std::move(creds);
  return cfg;
}

// ---- options ----

AdapterOption WithStatsCollector(std::shared_ptr<Collector> collector) {
  // The options capture their arguments by value, so an option may outlive the call that made it
  // and be applied to several adapters. This one and the next change the client cache rather than
  // the adapter itself.
  return [collector](Adapter& a) { a.clients_->SetStatsCollector(collector); };
}
AdapterOption WithDiscoverBucketRegion(bool discover) {
  return [discover](Adapter& a) { a.clients_->DiscoverBucketRegion(discover); };
}
AdapterOption WithPreSignedExpiry(std::chrono::nanoseconds expiry) {
  return [expiry](Adapter& a) {
    if (expiry != std::chrono::nanoseconds::zero()) a.pre_signed_expiry_ = expiry;
  };
}
// The three disable options can only switch a flag on: after one with true, a later one with false
// does not undo it.
AdapterOption WithDisablePreSigned(bool disable) {
  return [disable](Adapter& a) {
    if (disable) a.disable_pre_signed_ = true;
  };
}
AdapterOption WithDisablePreSignedUI(bool disable) {
  return [disable](Adapter& a) {
    if (disable) a.disable_pre_signed_ui_ = true;
  };
}
AdapterOption WithDisablePreSignedMultipart(bool disable) {
  return [disable](Adapter& a) {
    if (disable) a.disable_pre_signed_multipart_ = true;
  };
}
AdapterOption WithServerSideEncryption(std::string value) {
  return [value](Adapter& a) { a.server_side_encryption_ = value; };
}
AdapterOption WithServerSideEncryptionKmsKeyID(std::string key_id) {
  return [key_id](Adapter& a) { a.server_side_encryption_kms_key_id_ = key_id; };
}
AdapterOption WithPreSignedEndpoint(std::string endpoint) {
  return [endpoint](Adapter& a) { a.pre_signed_endpoint_ = endpoint; };
}
AdapterOption WithNowFactory(std::function<Time()> now) {
  return [now](Adapter& a) { a.now_factory_ = now; };
}
AdapterOption WithSTSClient(std::shared_ptr<aws::AssumeRoleAPIClient> client) {
  return [client](Adapter& a) {
    // Takes effect only if credentials_vending_ is already set, which is why NewAdapter fills in
    // that field before it runs the options. Without a vending role the client is dropped.
    if (a.credentials_vending_) a.sts_client_ = client;
  };
}

// Any configuration error ends construction before a client cache exists. The options run last, so
// they override what the settings produced.
Result<std::shared_ptr<Adapter>> NewAdapter(const Context& ctx, const params::S3& settings,
                                            const std::vector<AdapterOption>& options) {
  auto cfg = LoadConfig(ctx, settings);
  if (!cfg) return Fail(cfg.error());
  auto clients = std::make_shared<ClientCache>(std::make_shared<const ClientConfig>(*std::move(cfg)));
  // The constructor is private and reachable through friendship, which std::make_shared does not
  // have, hence the plain new.
  std::shared_ptr<Adapter> adapter(new Adapter(std::move(clients)));
  if (settings.WebIdentity) adapter->session_expiry_window_ = settings.WebIdentity->SessionExpiryWindow;
  // A vending section with an empty RoleARN counts as no vending: both sts_client_ and
  // credentials_vending_ stay unset.
  if (settings.CredentialsVending && !settings.CredentialsVending->RoleARN.empty()) {
    // The vending record's endpoint is what table clients are told, not where STS is reached.
    const ClientConfig& cfg = adapter->clients_->Config();
    adapter->sts_client_ =
        std::make_shared<aws::STSClient>(aws::STSOptions{.Region = cfg.Region,
                                                         .Endpoint = aws::STSEndpointFromEnv(aws::ProcessEnv),
                                                         .Credentials = cfg.Credentials,
                                                         .HTTP = nullptr,
                                                         .Clock = nullptr});
    adapter->credentials_vending_ = *settings.CredentialsVending;
  }
  // Applied in the given order, so of two options setting the same value the later one wins.
  for (const auto& option : options) option(*adapter);
  return adapter;
}

// ---- addressing ----

std::pair<std::string, std::string> ExtractParamsFromQK(const QualifiedKey& qk) {
  const std::string ns = qk.GetStorageNamespace();
  const auto slash = ns.find('/');
  if (slash == std::string::npos) return {ns, qk.GetKey()};
  const std::string rest = ns.substr(slash + 1);
  if (rest.empty()) return {ns.substr(0, slash), qk.GetKey()};
  return {ns.substr(0, slash), rest + "/" + qk.GetKey()};
}

std::string ExtractS3VersionID(const std::string& identifier) {
  auto url = ParseURI(identifier);
  if (!url) return "";
  std::string_view q = url->raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Drops the pair just taken; after the last one q becomes empty and ends the loop.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != "versionId") continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Form decoding: an unescaped plus sign means a space, while a literal plus arrives as
      // "%2B".
      if (value[i] == '+') {
        out += ' ';
      } else if (value[i] == '%' && i + 2 < value.size() + 0 &&
                 std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
        // The condition above has checked that two hex digits follow, so std::stoi cannot throw
        // here. A "%" without two hex digits falls through to the last branch and is kept as it
        // stands.
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += value[i];
      }
    }
    return out;
  }
  return "";
}

// Other service codes, such as NoSuchBucket, and errors that carry no ServiceError give false, so
// callers report them as failures instead of as a missing object.
bool isErrNotFound(const Error& err) {
  const auto* se = errors::As<ServiceError>(err);
  return se != nullptr && (se->Code == "NoSuchKey" || se->Code == "NotFound");
}

// The version id is read from the identifier as the caller gave it, separately from the resolved
// key. The qualified key is kept for log messages and is moved last, after bucket and key were
// derived from it.
Result<Adapter::Address> Adapter::extractParamsFromObj(const ObjectPointer& obj) {
  auto qk = DefaultResolveNamespace(obj.StorageNamespace, obj.Identifier, obj.IdentifierType);
  if (!qk) return Fail(qk.error());
  auto [bucket, key] = ExtractParamsFromQK(*qk);
  return Address{std::move(bucket), std::move(key), ExtractS3VersionID(obj.Identifier), *std::move(qk)};
}

// The two headers are independent: each is added when its own setting is non-empty. With neither
// set, writes carry no encryption header.
std::vector<std::pair<std::string, std::string>> Adapter::EncryptionHeaders() const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!server_side_encryption_.empty()) h.emplace_back("x-amz-server-side-encryption", server_side_encryption_);
  if (!server_side_encryption_kms_key_id_.empty()) {
    h.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", server_side_encryption_kms_key_id_);
  }
  return h;
}

void Adapter::CaptureServer(const std::string& server) {
  // A response without a server name leaves the previous one in place. The string is replaced as a
  // whole, so a concurrent RuntimeStats sees either the old or the new one.
  if (!server.empty()) resp_server_.store(std::make_shared<const std::string>(server));
}

// ---- single-object operations ----

Result<bool> Adapter::Exists(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report("Exists", obj.StorageID);
  const auto log = logging::FromContext(ctx).WithField("operation", "HeadObject");
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto head = clients_->Get(ctx, addr->bucket)->HeadObject(ctx, addr->bucket, addr->key, addr->version_id);
  if (head) return true;
  // A missing object also marks the report as failed, although the caller receives a plain false
  // and nothing is logged.
  report.Failed();
  if (isErrNotFound(head.error())) return false;
  log.WithError(head.error()).Error("failed to stat S3 object");
  return Fail(head.error());
}

Result<ReaderPtr> Adapter::Get(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report("Get", obj.StorageID);
  // Set before anything can fail, and replaced by the response's content length on success.
  report.Size(0);
  const auto log = logging::FromContext(ctx).WithField("operation", "GetObject");
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto out = clients_->Get(ctx, addr->bucket)->GetObject(ctx, addr->bucket, addr->key, addr->version_id, "");
  if (!out) {
    report.Failed();
    if (isErrNotFound(out.error())) return Fail(ErrDataNotFound);
    log.WithError(out.error())
        .Errorf("failed to get S3 object bucket {} key {}", addr->qk.StorageNamespace, addr->qk.Key);
    return Fail(out.error());
  }
  report.Size(out->Info.ContentLength.value_or(0));
  // The caller owns the stream and reads it after this method has returned, so errors while
  // reading the body do not reach the report.
  return ReaderPtr(std::move(out->Body));
}

Result<ReaderPtr> Adapter::GetRange(const Context& ctx, const ObjectPointer& obj, int64_t start, int64_t end) {
  OperationReport report("GetRange", obj.StorageID);
  report.Size(0);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  const auto log = logging::FromContext(ctx).WithField("operation", "GetObjectRange");
  // Both ends are inclusive: start 0 and end 9 ask for "bytes=0-9", ten bytes. The values are not
  // checked against each other or the object's size.
  auto out = clients_->Get(ctx, addr->bucket)
                 ->GetObject(ctx, addr->bucket, addr->key, addr->version_id, fmt::format("bytes={}-{}", start, end));
  if (!out) {
    report.Failed();
    if (isErrNotFound(out.error())) return Fail(ErrDataNotFound);
    log.WithError(out.error())
        .WithFields({{"start_position", start}, {"end_position", end}})
        .Error("failed to get S3 object range");
    return Fail(out.error());
  }
  report.Size(out->Info.ContentLength.value_or(0));
  return ReaderPtr(std::move(out->Body));
}

Result<Properties> Adapter::GetProperties(const Context& ctx, const ObjectPointer& obj) {
  OperationReport report("GetProperties", obj.StorageID);
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto head = clients_->Get(ctx, addr->bucket)->HeadObject(ctx, addr->bucket, addr->key, addr->version_id);
  if (!head) {
    report.Failed();
    if (isErrNotFound(head.error())) return Fail(ErrDataNotFound);
    return Fail(head.error());
  }
  // A response without a modification time yields a default Time. S3 sends the ETag in double
  // quotes, which are removed here.
  return Properties{.StorageClass = head->StorageClass,
                    .LastModified = head->LastModified.value_or(Time{}),
                    .ETag = TrimQuotes(head->ETag)};
}

Result<PutResponse> Adapter::Put(const Context& ctx, const ObjectPointer& obj, int64_t size, Reader& reader,
                                 const PutOpts& opts) {
  OperationReport report("Put", obj.StorageID);
  report.Size(size);
  if (size == -1) {
    auto put = managerUpload(ctx, obj, reader, opts);
    // A missing ETag is returned as an error but does not mark the report as failed; the sized
    // path below treats it the same way.
    if (!put && !errors::Is(put.error(), ErrMissingETag)) report.Failed();
    return put;
  }
  if (size < 0) {
    // Only -1 means "unknown"; any other negative size would store an empty object in its place.
    report.Failed();
    return Fail(errors::Errorf("s3 put: invalid object size {}", size));
  }
  auto addr = extractParamsFromObj(obj);
  if (!addr) {
    report.Failed();
    return Fail(addr.error());
  }
  auto headers = EncryptionHeaders();
  if (opts.StorageClass) headers.emplace_back("x-amz-storage-class", *opts.StorageClass);
  auto out = clients_->Get(ctx, addr->bucket)->PutObject(ctx, addr->bucket, addr->key, reader, size, headers);
  if (!out) {
    report.Failed();
    return Fail(out.error());
  }
  // Done before the ETag check, so the server name is kept even when the response is then
  // rejected.
  CaptureServer(out->Server);
  if (out->ETag.empty()) return Fail(ErrMissingETag);
  // Prefers the server's own date and falls back to the local clock when the response has none.
  return PutResponse{.ModTime = out->Date.value_or(std::chrono::system_clock::now())};
}

namespace {
// Reads up to n bytes of r; fewer only at the end of the stream.
Result<std::string> ReadUpTo(Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto got = r.Read(std::span<char>(out.data() + have, n - have));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}
constexpr size_t kUploadPartSize = 5 << 20;  // the smallest part S3 accepts, held one at a time
}  // namespace

// Stores a stream of unknown length. A 12 MiB stream becomes parts of 5, 5 and 2 MiB, while a 3
// MiB one goes out as a single PutObject.
Result<PutResponse> Adapter::managerUpload(const Context& ctx, const ObjectPointer& obj, Reader& reader,
                                           const PutOpts& opts) {
  auto addr = extractParamsFromObj(obj);
  if (!addr) return Fail(addr.error());
  auto client = clients_->Get(ctx, addr->bucket);
  auto headers = EncryptionHeaders();
  if (opts.StorageClass) headers.emplace_back("x-amz-storage-class", *opts.StorageClass);
  auto first = ReadUpTo(reader, kUploadPartSize);
  if (!first) return Fail(first.error());
  // A short first piece is the whole stream, so no multipart upload is needed. An empty stream
  // also ends up here and becomes an empty object; exactly 5 MiB goes on to a multipart upload
  // with one part.
  if (first->size() < kUploadPartSize) {
    StringReader body(*first);
    auto out = client->PutObject(ctx, addr->bucket, addr->key, body, static_cast<int64_t>(first->size()), headers);
    if (!out) return Fail(out.error());
    if (out->ETag.empty()) return Fail(ErrMissingETag);
    return PutResponse{};
  }
  auto created = client->CreateMultipartUpload(ctx, addr->bucket, addr->key, headers);
  if (!created) return Fail(created.error());
  const std::string upload_id = created->first;
  // Parts of an unfinished upload stay stored in S3 until it is aborted, so every failure from
  // here up to completion goes through this. The abort's own result is ignored so that the caller
  // sees the original error.
  auto abort = [&](const Error& err) -> Result<PutResponse> {
    (void)client->AbortMultipartUpload(ctx, addr->bucket, addr->key, upload_id);
    return Fail(err);
  };
  std::vector<std::pair<int, std::string>> parts;
  std::string part = *std::move(first);
  // S3 numbers parts from 1. When the stream length is a multiple of the part size, the last read
  // comes back empty and ends the loop without sending an empty part.
  for (int number = 1; !part.empty(); ++number) {
    StringReader body(part);
    // No headers here: encryption and storage class were fixed for the whole object when the
    // upload was created.
    auto up = client->UploadPart(ctx, addr->bucket, addr->key, upload_id, number, body,
                                 static_cast<int64_t>(part.size()), {});
    if (!up) return abort(up.error());
    if (up->ETag.empty()) return abort(ErrMissingETag);
    // Completion must name each part with the ETag S3 returned for it, in ascending order, which
    // this loop produces naturally.
    parts.emplace_back(number, up->ETag);
    auto next = ReadUpTo(reader, kUploadPartSize);
    if (!next) return abort(next.error());
    part = *std::move(next);
  }
  auto done = client->CompleteMultipartUpload(ctx, addr->bucket, addr->key, upload_id, parts);
  if (!done) return abort(done.error());
  // Completion has succeeded by now and the upload id is used up, so there is nothing left to
  // abort.
  if (done->ETag.empty()) return Fail(ErrMissingETag);
  return PutResponse{};
}

// ---- reports and addressing without I/O ----

Result<block::BlockstoreMetadata> Adapter::BlockstoreMetadata(const Context&) {
  // Reports the cache's default region, without looking up any bucket; GetRegion does that for a
  // given namespace.
  return block::BlockstoreMetadata{.IsProductionSafe = true, .Region = clients_->DefaultRegion()};
}

Result<std::string> Adapter::GetRegion(const Context& ctx, const std::string&, const std::string& storage_namespace) {
  auto url = ParseURI(storage_namespace);
  if (!url)
    return Fail(
        errors::WithCauses(fmt::format("{} isn't a valid url': {}", storage_namespace, ErrInvalidNamespace.Message()),
                           {ErrInvalidNamespace, url.error()}));
  return clients_->GetBucketRegionFromAWS(ctx, url->host);
}

Result<std::string> Adapter::ResolveIcebergURI(const std::string&, const std::string& uri) const { return uri; }

Result<QualifiedKeyPtr> Adapter::ResolveNamespace(const std::string&, const std::string& storage_namespace,
                                                  const std::string& identifier, IdentifierType type) const {
  auto qk = DefaultResolveNamespace(storage_namespace, identifier, type);
  if (!qk) return Fail(qk.error());
  return QualifiedKeyPtr(std::make_shared<CommonQualifiedKey>(*std::move(qk)));
}

std::optional<std::map<std::string, std::string>> Adapter::RuntimeStats() const {
  // Loaded once into a local: the pointer that is tested is the one dereferenced, and its string
  // stays alive if another thread stores a new one.
  auto server = resp_server_.load();
  if (!server) return std::nullopt;
  return std::map<std::string, std::string>{{"resp_server", *server}};
}

Result<WalkerPtr> Adapter::GetWalker(const std::string&, const WalkerOptions& options) {
  // Refuses a URI of another storage type before a walker is made. The walker gets the default
  // client, not one chosen by bucket as in the object operations.
  if (Error err = ValidateStorageType(options.StorageURI, StorageTypeS3)) return Fail(err);
  return WalkerPtr(std::make_unique<Walker>(clients_->GetDefault()));
}

}  // namespace vexmor::block::s3
