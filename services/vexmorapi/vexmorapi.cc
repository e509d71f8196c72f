#include "services/vexmorapi/vexmorapi.h"

#include <utility>

#include "pkg/api/apiutil/apiutil.h"
#include "pkg/api/helpers/errors.h"
#include "pkg/logging/logging.h"
#include "pkg/version/version.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/retry.h"
#include "platform/text/text.h"
#include "services/vexmorapi/answers.h"

namespace vexmor::vexmorapi {

using internal::ErrorOf;
using internal::RecordOf;

namespace {

constexpr int kDefaultIdleConnsPerHost = 30;
constexpr auto kDefaultMultipartAbortTimeout = std::chrono::seconds(30);

apigen::RequestEditorFn SetUserAgent(std::string value) {
  return [value = std::move(value)](const Context&, api::apiruntime::Request& req) -> Error {
    req.header.Set("User-Agent", value);
    return {};
  };
}

}  // namespace

std::shared_ptr<apigen::HttpRequestDoer> NewTransport(const ClientParams& params) {
  // Answers are read whole, so that the retrying layer above retries a body cut short. No
  // low-speed limit: the read idle time is this client's guard against a silent server.
  return httpclient::NewBufferingDoer(httpclient::NewClient({
      .max_idle_conns_per_host =
          params.MaxIdleConnsPerHost == 0 ? kDefaultIdleConnsPerHost : params.MaxIdleConnsPerHost,
      .low_speed_time = std::chrono::seconds(0),
      .read_idle_timeout = params.ReadIdleTimeout,
  }));
}

std::shared_ptr<apigen::HttpRequestDoer> NewRetryClient(const ClientParams& params,
                                                        std::shared_ptr<apigen::HttpRequestDoer> transport,
                                                        std::shared_ptr<clock::Clock> clock) {
  if (!transport) transport = NewTransport(params);
  httpclient::RetryOptions options;
  if (params.RetryMax) options.retry_max = *params.RetryMax;
  options.clock = std::move(clock);
  options.log = [logger = logging::ContextUnavailable().WithField("service", "http_client")](const std::string& msg) {
    logger.Tracef("{}", msg);
  };
  return httpclient::NewRetryingDoer(std::move(transport), std::move(options));
}

Result<std::shared_ptr<apigen::ClientWithResponses>> GetClient(std::string_view access_key_id,
                                                               std::string_view secret_access_key,
                                                               const ClientParams& params,
                                                               const api::apiruntime::URL& endpoint,
                                                               std::vector<apigen::ClientOption> options) {
  auto http_client = NewRetryClient(params, NewTransport(params));
  const std::string authorization =
      "Basic " + text::Base64Encode(std::string(access_key_id) + ":" + std::string(secret_access_key));
  auto server = api::apiutil::NormalizeVexmorEndpoint(endpoint.String());
  if (!server) return Fail(server.error());
  std::vector<apigen::ClientOption> all = {
      apigen::WithHTTPClient(std::move(http_client)),
      apigen::WithRequestEditorFn([authorization](const Context&, api::apiruntime::Request& req) -> Error {
        req.header.Set("Authorization", authorization);
        return {};
      }),
      apigen::WithRequestEditorFn(SetUserAgent("tovrel/" + std::string(version::Version))),
  };
  for (auto& option : options) all.push_back(std::move(option));
  return apigen::NewClientWithResponses(*server, std::move(all));
}

apigen::ClientOption WithUserAgentPrefixOption(std::string prefix) {
  return apigen::WithRequestEditorFn(SetUserAgent(std::move(prefix) + "/" + std::string(version::Version)));
}

APIVexmorClient::APIVexmorClient(std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                                 std::chrono::nanoseconds multipart_abort_timeout)
    : vexmor_client_(std::move(client)),
      raw_client_(std::dynamic_pointer_cast<apigen::ClientInterface>(vexmor_client_)),
      http_client_(NewRetryClient(ClientParams{}, nullptr)),
      multipart_abort_timeout_(multipart_abort_timeout) {}

std::shared_ptr<APIVexmorClient> NewAPIVexmorClient(std::shared_ptr<apigen::ClientWithResponsesInterface> client,
                                                    std::chrono::nanoseconds multipart_abort_timeout) {
  return std::make_shared<APIVexmorClient>(std::move(client), multipart_abort_timeout);
}

std::chrono::nanoseconds APIVexmorClient::MultipartAbortTimeout() const {
  return multipart_abort_timeout_ > std::chrono::nanoseconds::zero() ? multipart_abort_timeout_
                                                                     : kDefaultMultipartAbortTimeout;
}

Error APIVexmorClient::CreateBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                                    std::string_view source_ref, bool force, bool hidden) {
  apigen::BranchCreation body;
  body.Force = force;
  body.Hidden = hidden;
  body.Name = std::string(branch);
  body.Source = std::string(source_ref);
  return ErrorOf(vexmor_client_->CreateBranchWithResponse(ctx, std::string(repository), body));
}

Result<bool> APIVexmorClient::CreateCommitRecord(const Context& ctx, std::string_view repository,
                                                 const apigen::Commit& commit, bool force) {
  apigen::CommitRecordCreation body;
  body.CommitId = commit.Id;
  body.Version = commit.Version.value_or(0);
  body.Committer = commit.Committer;
  body.Message = commit.Message;
  body.MetarangeId = commit.MetaRangeId;
  body.CreationDate = commit.CreationDate;
  body.Parents = commit.Parents.value_or(std::vector<std::string>{});
  if (commit.Metadata) {
    apigen::CommitRecordCreation_Metadata metadata;
    metadata.AdditionalProperties = commit.Metadata->AdditionalProperties;
    body.Metadata = std::move(metadata);
  }
  body.Generation = commit.Generation.value_or(0);
  body.Force = force;
  auto rsp = vexmor_client_->CreateCommitRecordWithResponse(ctx, std::string(repository), body);
  if (rsp && rsp->StatusCode() == 409) return true;
  if (Error err = ErrorOf(rsp)) return Fail(err);
  return false;
}

Error APIVexmorClient::DeleteBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                                    bool force) {
  apigen::DeleteBranchParams params;
  params.Force = force;
  return ErrorOf(vexmor_client_->DeleteBranchWithResponse(ctx, std::string(repository), std::string(branch), params));
}

Result<apigen::Ref> APIVexmorClient::GetBranch(const Context& ctx, std::string_view repository,
                                               std::string_view branch) {
  return RecordOf(vexmor_client_->GetBranchWithResponse(ctx, std::string(repository), std::string(branch)));
}

Result<apigen::Commit> APIVexmorClient::GetCommit(const Context& ctx, std::string_view repository,
                                                  std::string_view commit_id) {
  return RecordOf(vexmor_client_->GetCommitWithResponse(ctx, std::string(repository), std::string(commit_id)));
}

Error APIVexmorClient::HardResetBranch(const Context& ctx, std::string_view repository, std::string_view branch,
                                       std::string_view ref) {
  apigen::HardResetBranchParams params;
  params.Ref = std::string(ref);
  params.Force = true;
  return ErrorOf(
      vexmor_client_->HardResetBranchWithResponse(ctx, std::string(repository), std::string(branch), params));
}

Result<apigen::RefList> APIVexmorClient::ListBranches(const Context& ctx, std::string_view repository,
                                                      std::string_view after, int64_t amount) {
  apigen::ListBranchesParams params;
  params.After = std::string(after);
  params.Amount = amount;
  return RecordOf(vexmor_client_->ListBranchesWithResponse(ctx, std::string(repository), params));
}

Result<apigen::CommitList> APIVexmorClient::LogCommits(const Context& ctx, std::string_view repository,
                                                       std::string_view ref, const std::optional<std::string>& stop_at,
                                                       std::string_view after, int64_t amount, bool first_parent) {
  apigen::LogCommitsParams params;
  params.StopAt = stop_at;
  params.After = std::string(after);
  params.Amount = amount;
  params.FirstParent = first_parent;
  return RecordOf(vexmor_client_->LogCommitsWithResponse(ctx, std::string(repository), std::string(ref), params));
}

Error APIVexmorClient::CreateRepository(const Context& ctx, const mirroring::RepositorySettings& repository) {
  apigen::CreateRepositoryParams params;
  params.Bare = repository.bare;
  apigen::RepositoryCreation body;
  body.DefaultBranch = std::string(repository.default_branch);
  body.Name = std::string(repository.name);
  body.ReadOnly = repository.read_only;
  body.StorageNamespace = std::string(repository.storage_namespace);
  return ErrorOf(vexmor_client_->CreateRepositoryWithResponse(ctx, params, body));
}

Error APIVexmorClient::DeleteRepository(const Context& ctx, std::string_view repository, bool force) {
  apigen::DeleteRepositoryParams params;
  params.Force = force;
  auto rsp = vexmor_client_->DeleteRepositoryWithResponse(ctx, std::string(repository), params);
  if (rsp && rsp->StatusCode() == 404) return {};
  return ErrorOf(rsp);
}

Result<apigen::Repository> APIVexmorClient::GetRepository(const Context& ctx, std::string_view repository) {
  return RecordOf(vexmor_client_->GetRepositoryWithResponse(ctx, std::string(repository)));
}

Result<std::optional<apigen::RepositoryMetadata>> APIVexmorClient::GetRepositoryMetadata(const Context& ctx,
                                                                                         std::string_view repository) {
  auto rsp = vexmor_client_->GetRepositoryMetadataWithResponse(ctx, std::string(repository));
  if (Error err = ErrorOf(rsp)) return Fail(err);
  // A success without the record: no metadata and no error; the caller decides what that means.
  if (!rsp->JSON200) return std::optional<apigen::RepositoryMetadata>();
  return std::optional<apigen::RepositoryMetadata>(*rsp->JSON200);
}

Error APIVexmorClient::SetRepositoryMetadata(const Context& ctx, std::string_view repository,
                                             const apigen::RepositoryMetadata& metadata) {
  apigen::RepositoryMetadataSet body;
  body.Metadata.AdditionalProperties = metadata.AdditionalProperties.value_or(std::map<std::string, std::string>{});
  return ErrorOf(vexmor_client_->SetRepositoryMetadataWithResponse(ctx, std::string(repository), body));
}

}  // namespace vexmor::vexmorapi
