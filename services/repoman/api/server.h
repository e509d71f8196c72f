#pragma once
// The server side of the registry API: its wire records, the interface its handlers implement and
// the binding of each route's path, query and body parameters before the handler is called.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/apiruntime/json_fwd.h"
#include "pkg/httputil/router.h"

namespace vexmor::repoman::api {

namespace apiruntime = ::vexmor::api::apiruntime;

// The longest request body a registry operation reads; a mirror creation is a few hundred bytes.
inline constexpr size_t kMaxRequestBodyBytes = size_t{1} << 20;

struct Mirror {
  int64_t CreationDate = 0;  // "creation_date", whole seconds since the Unix epoch
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::string Region;        // "region": the destination region
  std::string Status;        // "status"
  std::string StorageNamespace;  // "storage_namespace"
};

struct Pagination {
  bool HasMore = false;      // "has_more"
  int64_t MaxPerPage = 0;    // "max_per_page"
  std::string NextPageToken;  // "next_page_token"
  int64_t Results = 0;       // "results"
};

struct MirrorList {
  ::vexmor::repoman::api::Pagination Pagination;  // "pagination"
  std::vector<Mirror> Results;  // "results"
};

struct CreateMirrorJSONRequestBody {
  std::string Name;              // "name"
  std::string Region;            // "region"
  std::string StorageNamespace;  // "storage_namespace"
};

struct ListMirrorsParams {
  std::optional<std::string> Prefix;             // query "prefix"
  std::optional<std::string> ContinuationToken;  // query "continuation_token"
  std::optional<int64_t> Amount;                 // query "amount"
};

// Every key always written, in the order of the fields.
void to_json(apiruntime::Json& j, const Mirror& m);
void to_json(apiruntime::Json& j, const Pagination& p);
void to_json(apiruntime::Json& j, const MirrorList& l);
// Unknown keys are ignored and missing ones stay empty; a key of the wrong type throws.
void from_json(const apiruntime::Json& j, CreateMirrorJSONRequestBody& b);

class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void CreateMirror(httputil::ResponseWriter& w, const httputil::Request& r,
                            const CreateMirrorJSONRequestBody& body, const std::string& repository) = 0;
  virtual void DeleteMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                            const std::string& mirror_id) = 0;
  virtual void GetMirror(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                         const std::string& mirror_id) = 0;
  virtual void ListMirrors(httputil::ResponseWriter& w, const httputil::Request& r, const std::string& repository,
                           const ListMirrorsParams& params) = 0;
};

struct ServerOptions {
  std::string BaseURL{};
  // The router the routes are registered on; none makes a new one.
  std::optional<httputil::Router> BaseRouter{};
  // Wrap each bound call, the first one outermost.
  std::vector<httputil::Middleware> Middlewares{};
};

// Registers ListMirrors, CreateMirror, DeleteMirror and GetMirror, each under options.BaseURL, and
// returns the router as a handler. A parameter that cannot be bound answers 400 in plain text
// ("Invalid format for parameter <name>: <reason>", "Error unmarshalling body 'CreateMirror' as
// JSON") without calling the handler; a body longer than kMaxRequestBodyBytes answers 413 as JSON.
httputil::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, const ServerOptions& options);

}  // namespace vexmor::repoman::api
