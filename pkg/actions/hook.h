#pragma once
// The hook interface, what every hook kind shares, and the table of constructors by kind.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/actions/properties.h"
#include "pkg/graveler/graveler.h"
#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::stats {
class Collector;
}  // namespace vexmor::stats

namespace vexmor::actions {

// The product server's request handler: Lua hooks hand it API requests in process, with no
// network between them.
using Endpoint = httputil::Handler;

// What every hook record starts with.
struct HookBase {
  std::string id;           // the hook entry's id
  std::string action_name;  // the action's name
  actions::Config config;
  std::shared_ptr<const Endpoint> endpoint;  // may be null
};

class Hook {
 public:
  virtual ~Hook() = default;
  // Runs the hook for one event. A readable account of what was done (requests, answers, script
  // output) is appended to out, with every value that came from an environment template shown
  // as "*******"; whatever was appended before a failure stays. An error marks the hook failed.
  // A hook value is not changed by Run, so one hook may run on several threads at once.
  virtual Error Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) = 0;
};

// A hook kind's constructor. Of the action only the name is read; of the entry the id and the
// properties. The server address and the collector are kept by the kinds that use them.
using NewHookFunc = std::function<Result<std::unique_ptr<Hook>>(
    const ActionHook& hook, const Action& action, const Config& config, std::shared_ptr<const Endpoint> endpoint,
    std::string_view server_address, std::shared_ptr<stats::Collector> collector)>;

// The constructor of each hook kind; fixed at build time.
const std::map<HookType, NewHookFunc, std::less<>>& HookConstructors();

}  // namespace vexmor::actions
