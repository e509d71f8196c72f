#pragma once
// The registry API's handlers: each authorises its request through the auth service, calls the
// registry store and writes the answer. Built once at start-up; the handlers share it and never
// change it, so any number of requests may run at once.

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/service.h"
#include "pkg/logging/logging.h"
#include "pkg/permissions/permissions.h"
#include "pkg/stats/stats.h"
#include "platform/clock/clock.h"
#include "services/repoman/api/server.h"
#include "services/repoman/service.h"

namespace vexmor::repoman {

class Controller final : public api::ServerInterface {
 public:
  // region is the service's own: mirrors are listed and created with it as the source region, and
  // only mirrors whose source region it is can be read or deleted here.
  // stats_sender is kept for usage reports; no operation sends one.
  Controller(logging::Logger logger, std::shared_ptr<stats::Sender> stats_sender, std::shared_ptr<Service> service,
             std::string region, std::shared_ptr<auth::Authorizer> auth_client,
             std::shared_ptr<clock::Clock> clock = clock::Real());

  void CreateMirror(httputil::ResponseWriter& w, const httputil::Request& r,
                    const api::CreateMirrorJSONRequestBody& body, const std::string& repository) override;
  void DeleteMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                    const std::string& mirror_id) override;
  void GetMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                 const std::string& mirror_id) override;
  void ListMirrors(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                   const api::ListMirrorsParams& params) override;

  // Whether the caller of r, authenticated, may mirror repository: the part of a mirror creation's
  // permissions that does not need its body. Answers nothing.
  bool MayMirror(const httputil::Request& r, const std::string& repository);

  const logging::Logger Logger;
  const std::shared_ptr<stats::Sender> statsSender;

 private:
  // True when the request may go on: an authenticated caller, a repository (named in the path)
  // that follows the repository-name rule, and the permissions; otherwise the answer is written.
  bool authorize(httputil::ResponseWriter& w, const httputil::Request& r, std::string_view repository,
                 const permissions::Node& required);
  // True when err was answered (err set).
  bool handleAPIError(httputil::ResponseWriter& w, const httputil::Request& r, const Error& err);
  // The mirror when it belongs to the repository of this region; otherwise the answer is written.
  std::optional<model::Mirror> ownMirror(httputil::ResponseWriter& w, const httputil::Request& r,
                                         const std::string& repository, const std::string& mirror_id);

  const std::shared_ptr<Service> service_;
  const std::string region_;
  const std::shared_ptr<auth::Authorizer> auth_client_;
  const std::shared_ptr<clock::Clock> clock_;
};

// The wire form of a model mirror; "region" is the destination region.
api::Mirror ToAPIMirror(const model::Mirror& m);

}  // namespace vexmor::repoman
