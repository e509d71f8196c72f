#pragma once
// The exporter's reads of the repository: four operations of the product's REST API, served in
// process by the server's own handler as the hook's user (no network, no credentials; the API's
// authorisation applies). Every answer, whatever its status, comes back as status and body for
// the caller to judge (callers treat 200 as success); an error means the request could not be
// made (no handler). Requests are served on the calling thread; the client holds no other state.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/actions/lua/vexmor/inprocess.h"
#include "pkg/auth/model/model.h"
#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// The handler's status (200 when it set none) and whole body.
using clientAnswer = vexmor::APIAnswer;

class vexmorClient {
 public:
  // ctx: the hook run's context (its client address becomes the requests' remote address);
  // server: the product API's handler.
  vexmorClient(Context ctx, std::shared_ptr<auth::model::User> user, httputil::Handler server)
      : session_{std::move(ctx), std::move(user), std::move(server)} {}

  const Context& ctx() const { return session_.ctx; }

  // GET .../refs/{ref}/objects/stat?path=: on 200 the object's statistics (JSON with
  // "physical_address"). One leading "/" of path is dropped.
  Result<clientAnswer> StatObject(std::string_view repository, std::string_view ref, std::string_view path) const;
  // GET .../refs/{ref}/objects?path=: on 200 the object's content. One leading "/" is dropped.
  Result<clientAnswer> GetObject(std::string_view repository, std::string_view ref, std::string_view path) const;
  // GET .../refs/{ref}/objects/ls with "after" and "prefix" when not empty (one leading "/" of the
  // prefix dropped) and "amount" always: on 200 JSON with "results" (each with "path") and
  // "pagination" ("has_more", "next_offset").
  Result<clientAnswer> ListObjects(std::string_view repository, std::string_view ref, std::string_view after,
                                   std::string_view prefix, int64_t amount) const;
  // GET .../refs/{left}/diff/{right} with "after" when not empty and "amount" when above 0: on 200
  // a diff page of the same shape as a listing.
  Result<clientAnswer> DiffRefs(std::string_view repository, std::string_view left_ref, std::string_view right_ref,
                                std::string_view after, int64_t amount) const;

 private:
  Result<clientAnswer> get(std::vector<std::string_view> elements, vexmor::Query query) const;

  vexmor::APISession session_;
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
