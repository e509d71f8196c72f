/*
 * Answers the create, list, read and delete requests for repository mirrors. Each handler builds
 * the permission it needs and passes it to authorize, then calls the registry service and writes
 * one answer through respond, writeResponse or handleAPIError. Reading and deleting one mirror
 * also go through ownMirror, since the service looks mirrors up by id alone. When authorize
 * returns false or ownMirror returns nothing, the answer is already written and the handler must
 * return; handleAPIError signals the same by returning true.
 */
#include "services/repoman/controller.h"

#include <nlohmann/json.hpp>

#include "pkg/api/apiruntime/json.h"
#include "pkg/auth/context.h"
#include "pkg/auth/errors.h"
#include "pkg/httputil/client_ip.h"
#include "pkg/kv/bounded_store.h"
#include "services/repoman/respond.h"

namespace vexmor::repoman {
namespace {

constexpr std::string_view kRepositoryARN = "arn:vexmor:fs:::repository/";
constexpr std::string_view kNamespaceARN = "arn:vexmor:fs:::namespace/";
// Both the default page size and the largest one.
constexpr int64_t kMaxAmount = 1000;
// The message of every 500 whose cause is a failure behind the service (a store, the auth service).
constexpr std::string_view kInternalError = "internal server error";

// Wraps one action on one resource as a leaf node, which can stand alone or sit in the Nodes of a
// NodeTypeAnd.
permissions::Node permission(std::string action, std::string resource) {
  return {.Type = permissions::NodeTypePermission,
          .Permission = {.Action = std::move(action), .Resource = std::move(resource)}};
}

std::string repositoryARN(std::string_view repository) { return std::string(kRepositoryARN) + std::string(repository); }

// The assignment converts record through its to_json overload, so a new record type needs one
// before it can be passed here.
void respond(httputil::ResponseWriter& w, const httputil::Request& r, int status, const auto& record) {
  const api::apiruntime::Json body = record;
  writeResponse(w, r, status, &body);
}

}  // namespace

api::Mirror ToAPIMirror(const model::Mirror& m) {
  // The cast drops the fraction of a second: 1,700,000,123,456 ms becomes 1,700,000,123.
  return {.CreationDate = std::chrono::duration_cast<std::chrono::seconds>(m.CreationDate.time_since_epoch()).count(),
          .Id = m.ID,
          .Name = m.Name,
          .Region = m.DestinationRegion,
          .Status = m.Status,
          .StorageNamespace = m.StorageNamespace};
}

Controller::Controller(logging::Logger logger, std::shared_ptr<stats::Sender> stats_sender,
                       std::shared_ptr<Service> service, std::string region,
                       std::shared_ptr<auth::Authorizer> auth_client, std::shared_ptr<clock::Clock> clock)
    : Logger(std::move(logger)),
      statsSender(std::move(stats_sender)),
      service_(std::move(service)),
      region_(std::move(region)),
      auth_client_(std::move(auth_client)),
      clock_(std::move(clock)) {}

// The checks run from cheapest to dearest: the user in the context (401), the repository name
// (400), then the call to the auth service. A caller who is not signed in is thus turned away
// before the name is looked at.
bool Controller::authorize(httputil::ResponseWriter& w, const httputil::Request& r, std::string_view repository,
                           const permissions::Node& required) {
  const std::shared_ptr<auth::model::User> user = auth::GetUser(r.context);
  if (user == nullptr) {
    writeError(w, r, 401, "error authenticating request");
    return false;
  }
  // A mirror stored under a name that breaks the rule could never be listed, read or deleted.
  if (!IsRepositoryName(repository)) {
    writeError(w, r, 400, "repository " + std::string(kRepositoryNameRule));
    return false;
  }
  const auth::AuthorizationRequest req{.Username = user->Username,
                                       .RequiredPermissions = required,
                                       .ClientIP = httputil::ExtractClientIP(r.headers, r.remote_addr)};
  auto resp = auth_client_->Authorize(r.context, req, nullptr);
  // Must stay ahead of the general failure branch, which would otherwise turn this 503 into a 500.
  if (!resp && errors::Is(resp.error(), auth::ErrRemoteAuthUnavailable)) {
    writeError(w, r, 503, auth::ErrRemoteAuthUnavailable.Message());
    return false;
  }
  if (!resp) {
    // The auth service's failure may be its store's, with that store's addresses and SQL in it.
    Logger.WithError(resp.error()).Error("API call returns StatusInternalServerError");
    writeError(w, r, 500, kInternalError);
    return false;
  }
  // Read before Allowed, so an answer carrying an error is refused whatever Allowed says. Missing
  // permissions arrive here and are answered with 401, not 403.
  if (resp->Error) {
    writeError(w, r, 401, errors::Text(resp->Error));
    return false;
  }
  if (resp->Allowed) return true;
  // Neither allowed nor refused with a reason is the auth service's fault, not the caller's.
  writeError(w, r, 500, "User does not have the required permissions");
  return false;
}

// Folds every obstacle, including a failed call to the auth service, into false. True is not leave
// to create: CreateMirror still checks all its permissions once the body is known.
bool Controller::MayMirror(const httputil::Request& r, const std::string& repository) {
  const std::shared_ptr<auth::model::User> user = auth::GetUser(r.context);
  if (user == nullptr || !IsRepositoryName(repository)) return false;
  auto resp =
      auth_client_->Authorize(r.context,
                              {.Username = user->Username,
                               .RequiredPermissions = permission("fs:MirrorRepository", repositoryARN(repository)),
                               .ClientIP = httputil::ExtractClientIP(r.headers, r.remote_addr)},
                              nullptr);
  return resp && !resp->Error && resp->Allowed;
}

// Maps the registry's errors to statuses; an error matching none of the known ones falls through
// to the logged 500. A new service error that callers should understand needs its own branch here.
bool Controller::handleAPIError(httputil::ResponseWriter& w, const httputil::Request& r, const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrInvalidMirror)) {
    writeError(w, r, 400, errors::Text(err));
  } else if (errors::Is(err, ErrMirrorNotFound)) {
    writeError(w, r, 404, ErrMirrorNotFound.Message());
  } else if (errors::Is(err, ErrMirrorAlreadyDeleted)) {
    writeError(w, r, 404, errors::Text(err));
  } else if (errors::Is(err, ErrMirrorAlreadyExists)) {
    writeError(w, r, 409, errors::Text(err));
  } else if (errors::Is(err, kv::ErrStoreBusy)) {
    // Refused before reaching a store that stopped answering: the caller may try again later, and
    // the store logged the spell once rather than once per caller.
    writeError(w, r, 503, kv::ErrStoreBusy.Message());
  } else {
    // A store's error text names its files, servers, tables and statements: the log keeps it,
    // the caller learns only that the fault is the service's.
    Logger.WithError(err).Error("API call returns StatusInternalServerError");
    writeError(w, r, 500, kInternalError);
  }
  return true;
}

// Answers a mirror of another repository or region exactly like an unknown id, so the caller
// cannot tell that the id exists elsewhere.
std::optional<model::Mirror> Controller::ownMirror(httputil::ResponseWriter& w, const httputil::Request& r,
                                                   const std::string& repository, const std::string& mirror_id) {
  auto mirror = service_->GetMirror(r.context, mirror_id);
  if (!mirror) {
    handleAPIError(w, r, mirror.error());
    return std::nullopt;
  }
  // The repository name alone would let a caller allowed on a same-named repository of another
  // region read or delete that region's mirrors.
  if (mirror->SourceRepository != repository || mirror->SourceRegion != region_) {
    writeError(w, r, 404, ErrMirrorNotFound.Message());
    return std::nullopt;
  }
  return std::move(*mirror);
}

void Controller::ListMirrors(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                             const api::ListMirrorsParams& params) {
  if (!authorize(w, r, repository, permission("fs:ListMirrors", repositoryARN(repository)))) {
    return;
  }
  int64_t amount = params.Amount.value_or(kMaxAmount);
  // Amounts that name no usable page size become the largest one instead of an error: 0, -1 and
  // 5000 all give 1000, while 2 stays 2.
  if (amount <= 0 || amount > kMaxAmount) amount = kMaxAmount;
  auto page = service_->ListRepositoryMirrors(r.context, region_, repository,
                                              {.Prefix = params.Prefix.value_or(""),
                                               .ContinuationToken = params.ContinuationToken.value_or(""),
                                               .Amount = amount});
  if (!page) {
    handleAPIError(w, r, page.error());
    return;
  }
  // An empty page is [], never null.
  api::MirrorList list{.Results = std::vector<api::Mirror>()};
  for (const model::Mirror& m : page->Mirrors) list.Results->push_back(ToAPIMirror(m));
  // HasMore follows the token alone, so it can be true when nothing is left: three mirrors read
  // with an amount of 3 yield a token, and the page after it is empty.
  list.Pagination = {.HasMore = !page->Paginator.NextPageToken.empty(),
                     .MaxPerPage = 0,
                     .NextPageToken = page->Paginator.NextPageToken,
                     .Results = static_cast<int64_t>(list.Results->size())};
  respond(w, r, 200, list);
}

void Controller::CreateMirror(httputil::ResponseWriter& w, const httputil::Request& r,
                              const api::CreateMirrorJSONRequestBody& body, const std::string& repository) {
  // All three are required, and two of them name resources taken from the body, which is why they
  // cannot be checked before it is decoded. The source repository comes from the path.
  const permissions::Node required{
      .Type = permissions::NodeTypeAnd,
      .Nodes = {permission("fs:CreateRepository", repositoryARN(body.Name)),
                permission("fs:MirrorRepository", repositoryARN(repository)),
                permission("fs:AttachStorageNamespace", std::string(kNamespaceARN) + body.StorageNamespace)}};
  if (!authorize(w, r, repository, required)) return;
  // The source region, source repository and date come from the service, the path and the clock;
  // the body cannot set them. Bad field values come back as ErrInvalidMirror and are answered with
  // 400.
  auto mirror = service_->CreateMirror(r.context, {.Name = body.Name,
                                                   .StorageNamespace = body.StorageNamespace,
                                                   .DestinationRegion = body.Region,
                                                   .SourceRegion = region_,
                                                   .SourceRepository = repository,
                                                   .CreationDate = clock_->Now()});
  if (!mirror) {
    handleAPIError(w, r, mirror.error());
    return;
  }
  respond(w, r, 201, ToAPIMirror(*mirror));
}

void Controller::DeleteMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                              const std::string& mirror_id) {
  // Deleting a mirror asks for the right to delete its source repository, not for a permission of
  // its own.
  if (!authorize(w, r, repository, permission("fs:DeleteRepository", repositoryARN(repository)))) {
    return;
  }
  // Must come before the deletion, which is given only the id and so cannot tell whose mirror it
  // removes.
  if (!ownMirror(w, r, repository, mirror_id)) return;
  if (handleAPIError(w, r, service_->DeleteMirror(r.context, mirror_id))) return;
  writeResponse(w, r, 204, nullptr);
}

void Controller::GetMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                           const std::string& mirror_id) {
  // Reading one mirror takes the same permission as listing them, so whoever can list a
  // repository's mirrors can also fetch each by id.
  if (!authorize(w, r, repository, permission("fs:ListMirrors", repositoryARN(repository)))) {
    return;
  }
  auto mirror = ownMirror(w, r, repository, mirror_id);
  if (!mirror) return;
  respond(w, r, 200, ToAPIMirror(*mirror));
}

}  // namespace vexmor::repoman
