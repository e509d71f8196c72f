#pragma once
// The client behind a script's delta_client table: it opens a table of a repository through the
// product server's S3-compatible endpoint and reads its log with the Delta log library.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deltorn/storage/storage.h"
#include "pkg/actions/lua/util/value.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace deltorn::blob {
class URLMux;
}

namespace vexmor::actions::lua::formats {

// Where a client's access properties come from.
class AccessProvider {
 public:
  virtual ~AccessProvider() = default;
  // The properties, of the provider's own type.
  virtual Result<std::any> GetAccessProperties() const = 0;
};

// Access to an S3-compatible endpoint; GetAccessProperties gives a copy of the AWSInfo itself.
struct AWSInfo final : AccessProvider {
  explicit AWSInfo(deltorn::storage::AWSProperties props) : AWSProps(std::move(props)) {}
  Result<std::any> GetAccessProperties() const override { return std::any(*this); }

  deltorn::storage::AWSProperties AWSProps;
};

// A table's log as get_table returns it: the actions of each version as JSON lines, in the order
// of the version's file, keyed by version (a checkpoint by its negated version); and the table's
// metadata in the form scripts read.
struct TableLog {
  std::map<int64_t, std::vector<std::string>> versions;
  util::Map metadata;
};

class DeltaClient {
 public:
  // The mux's "vexmor" opener is registered here, with the provider's properties when it is an
  // AWSInfo.
  DeltaClient(std::shared_ptr<const AccessProvider> access_provider, Context ctx);
  ~DeltaClient();
  DeltaClient(const DeltaClient&) = delete;
  DeltaClient& operator=(const DeltaClient&) = delete;

  // Opens the table at prefix of ref in repository afresh and reads its log from the earliest
  // version that "_last_checkpoint" leaves (the checkpoint, then every commit). The texts may take
  // at most max_bytes in all: a script could not hold more.
  Result<TableLog> GetTable(std::string_view repository, std::string_view ref, std::string_view prefix,
                            size_t max_bytes) const;

 private:
  const std::shared_ptr<const AccessProvider> accessProvider_;
  const Context ctx_;  // the hook's; the reading itself is not bound by it
  const std::unique_ptr<deltorn::blob::URLMux> mux_;
};

// The table URL of get_table: "vexmor://<repository>/<ref>/<prefix>", the ref and the prefix
// escaped as a path, so that no character of theirs reaches the URL's query or host. Fails for a
// repository that is not a plain bucket name.
Result<std::string> TableURL(std::string_view repository, std::string_view ref, std::string_view prefix);

}  // namespace vexmor::actions::lua::formats
