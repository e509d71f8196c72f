#pragma once
// The replication service's client of one vexmor server: the generated API client put together with
// the pooled transport, the retrying layer, basic authentication and the User-Agent, and the thin
// mapping of the calls the service's loops make onto the generated operations.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/apiruntime/url.h"
#include "platform/clock/clock.h"
#include "services/mirroring/vexmor_clients.h"
#include "services/vexmorapi/presign.h"
#include "services/vexmorapi/source.h"

namespace vexmor::vexmorapi {

namespace apigen = ::vexmor::api::apigen;

// The tuning of one client's HTTP layer; all unset means 4 retries, no read deadline and 30 idle
// connections kept per host.
struct ClientParams {
  std::optional<int> RetryMax;
  // Not positive: no read deadline on connections.
  std::chrono::nanoseconds ReadIdleTimeout{0};
  // 0 keeps 30; any other value, a negative one included, is used as given.
  int MaxIdleConnsPerHost = 0;
};

// The pooled transport of one client.
std::shared_ptr<apigen::HttpRequestDoer> NewTransport(const ClientParams& params);

// Sends through transport (a fresh NewTransport of params when null) under the retry policy; the
// layer's own messages go to the log at trace level with "service" "http_client". clock times the
// waits between attempts (the real clock when null).
std::shared_ptr<apigen::HttpRequestDoer> NewRetryClient(const ClientParams& params,
                                                        std::shared_ptr<apigen::HttpRequestDoer> transport,
                                                        std::shared_ptr<clock::Clock> clock = nullptr);

// The generated client of the server at endpoint, authenticating every request with HTTP basic
// authentication and sending the User-Agent "tovrel/<version>" unless a later option says otherwise.
// Fails when the endpoint does not normalise.
Result<std::shared_ptr<apigen::ClientWithResponses>> GetClient(std::string_view access_key_id,
                                                               std::string_view secret_access_key,
                                                               const ClientParams& params,
                                                               const api::apiruntime::URL& endpoint,
                                                               std::vector<apigen::ClientOption> options = {});

// An option whose editor sets the User-Agent to "<prefix>/<version>", replacing the default.
apigen::ClientOption WithUserAgentPrefixOption(std::string prefix);

// The kind of metadata object to read ("range", "meta_range"), sent as a path segment.
using MetadataPathType = std::string;

// A pre-signed address of an object and when it expires (the zero time when the server did not say).
struct PresignedURL {
  std::string URL;
  std::chrono::system_clock::time_point Expiry{};
};

// Receives one page of a diff walk; an error ends the walk and is returned by it.
using DiffCallback = std::function<Error(const std::optional<std::vector<apigen::Diff>>& results)>;

// The client of one vexmor server, as both narrow interfaces of the replication loops. Holds no
// state of its own: shared by every thread that talks to that server, never closed.
class APIVexmorClient final : public mirroring::BranchAndCommitsVexmorClient,
                              public mirroring::RepositoriesVexmorClient {
 public:
  APIVexmorClient(std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                  std::chrono::nanoseconds multipart_abort_timeout);

  Error CreateBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                     std::string_view source_ref, bool force, bool hidden) override;
  Result<bool> CreateCommitRecord(const Context& ctx, std::string_view repository, const apigen::Commit& commit,
                                  bool force) override;
  Error DeleteBranch(const Context& ctx, std::string_view repository, std::string_view branch, bool force) override;
  Result<apigen::Ref> GetBranch(const Context& ctx, std::string_view repository, std::string_view branch) override;
  Result<apigen::Commit> GetCommit(const Context& ctx, std::string_view repository,
                                   std::string_view commit_id) override;
  Error HardResetBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                        std::string_view ref) override;
  Result<apigen::RefList> ListBranches(const Context& ctx, std::string_view repository, std::string_view after,
                                       int64_t amount) override;
  Result<apigen::CommitList> LogCommits(const Context& ctx, std::string_view repository, std::string_view ref,
                                        const std::optional<std::string>& stop_at, std::string_view after,
                                        int64_t amount, bool first_parent) override;

  Error CreateRepository(const Context& ctx, const mirroring::RepositorySettings& repository) override;
  Error DeleteRepository(const Context& ctx, std::string_view repository, bool force) override;
  Result<apigen::Repository> GetRepository(const Context& ctx, std::string_view repository) override;
  Result<std::optional<apigen::RepositoryMetadata>> GetRepositoryMetadata(const Context& ctx,
                                                                          std::string_view repository) override;
  Error SetRepositoryMetadata(const Context& ctx, std::string_view repository,
                              const apigen::RepositoryMetadata& metadata) override;

  // Object transfer and the other operations of the server's API. Each answers a failure before an
  // answer as it is and an error status as the API helpers make it; the raw calls (GetObject,
  // GetMetadataObject) stream the object's content and answer a 404 with an error around ErrNotFound.

  // One page of objects; "after", "amount" and "delimiter" always sent, "prefix" only when given.
  // Empty when a success answer carried no page.
  Result<std::optional<apigen::ObjectStatsList>> ListObjects(const Context& ctx, std::string_view repository,
                                                             std::string_view ref,
                                                             const std::optional<std::string>& prefix,
                                                             std::string_view after, int64_t amount,
                                                             std::string_view delimiter);
  // The object's content as a stream, read from the connection as the caller reads it; the caller
  // closes it.
  Result<std::shared_ptr<httpclient::BodyReader>> GetObject(const Context& ctx, std::string_view repository,
                                                            std::string_view ref,
                                                            const apigen::GetObjectParams& params);
  Result<apigen::ObjectStats> StatObject(const Context& ctx, std::string_view repository, std::string_view ref,
                                         std::string_view path);
  Result<PresignedURL> GetPresignedURL(const Context& ctx, std::string_view repository, std::string_view ref,
                                       std::string_view path);
  Error DeleteObject(const Context& ctx, std::string_view repository, std::string_view branch, std::string_view path);
  Result<std::shared_ptr<httpclient::BodyReader>> GetMetadataObject(const Context& ctx, std::string_view repository,
                                                                    std::string_view object_id,
                                                                    const MetadataPathType& type, bool presign);
  // Writes the metadata object into directory under its id, through a temporary file renamed into
  // place: the file exists only when complete. An id that is not a single file name is refused.
  Error DownloadMetadataObject(const Context& ctx, std::string_view repository, std::string_view object_id,
                               const MetadataPathType& type, bool presign, const std::string& directory);
  Result<apigen::DiffList> DiffBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                                      const apigen::DiffBranchParams& params);
  // Every page of the branch's diff, 1000 entries a page, to callback in order.
  Error DiffBranchWithCallback(const Context& ctx, std::string_view repository, std::string_view branch,
                               const std::optional<std::string>& prefix, const DiffCallback& callback);
  Result<apigen::DiffList> DiffRefs(const Context& ctx, std::string_view repository, std::string_view left_ref,
                                    std::string_view right_ref, const apigen::DiffRefsParams& params);
  Error DiffRefsWithCallback(const Context& ctx, std::string_view repository, std::string_view left_ref,
                             std::string_view right_ref, const std::optional<std::string>& prefix,
                             const DiffCallback& callback);
  Result<apigen::Commit> Commit(const Context& ctx, std::string_view repository, std::string_view branch,
                                const apigen::CommitCreation& commit);
  Result<apigen::MergeResult> Merge(const Context& ctx, std::string_view repository, std::string_view source_ref,
                                    std::string_view destination_branch, const apigen::Merge& merge);
  Result<std::optional<apigen::Config>> GetConfig(const Context& ctx);
  Result<std::optional<apigen::GarbageCollectionPrepareResponse>> PrepareGarbageCollectionCommits(
      const Context& ctx, std::string_view repository);
  Result<std::optional<apigen::PrepareGCUncommittedResponse>> PrepareGarbageCollectionUncommitted(
      const Context& ctx, std::string_view repository, const std::optional<std::string>& continuation_token);
  Result<apigen::AuthenticationToken> ExternalPrincipalLogin(const Context& ctx,
                                                             const apigen::ExternalLoginInformation& login);
  // Writes reader's bytes to path: through the server (ClientUpload), or with presign straight to
  // object storage in one PUT (ClientUploadPreSign) and linked.
  Result<apigen::ObjectStats> Upload(const Context& ctx, std::string_view repository, std::string_view branch,
                                     std::string_view path, const std::optional<Metadata>& metadata,
                                     std::string_view content_type, ReadSeeker& reader, bool presign);
  Result<apigen::ObjectStats> MultipartUploadWithCopy(const Context& ctx, const ObjectParams& src,
                                                      const ObjectParams& dst, std::shared_ptr<const ReaderAt> reader,
                                                      bool presign);

  // Time limit of the abort request of a failed multipart upload; a setting that is not positive
  // gives 30 s.
  std::chrono::nanoseconds MultipartAbortTimeout() const;
  // The client for transfers to pre-signed object-store addresses, with its own connection pool.
  const std::shared_ptr<apigen::HttpRequestDoer>& HTTPClient() const { return http_client_; }

 private:
  // The raw calls of the generated client, when vexmor_client_ offers them.
  Result<apigen::ClientInterface*> Raw() const;
  Error WalkDiff(const std::optional<std::string>& prefix, const DiffCallback& callback,
                 const std::function<Result<apigen::DiffList>(const std::string& after,
                                                              const std::optional<std::string>& prefix)>& page);

  std::shared_ptr<apigen::ClientWithResponsesInterface> vexmor_client_;
  std::shared_ptr<apigen::ClientInterface> raw_client_;
  std::shared_ptr<apigen::HttpRequestDoer> http_client_;
  std::chrono::nanoseconds multipart_abort_timeout_;
};

std::shared_ptr<APIVexmorClient> NewAPIVexmorClient(std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                                                    std::chrono::nanoseconds multipart_abort_timeout);

}  // namespace vexmor::vexmorapi
