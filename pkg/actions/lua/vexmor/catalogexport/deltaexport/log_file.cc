/*
 * Builds repository paths inside a table's "_delta_log" and reads one such file whole through the
 * client.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "platform/fspath/fspath.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

std::string deltaLogPath(std::string_view table_path, std::string_view name) {
  // The slash is added after joining, because cleaning would remove it. It keeps a listing prefix
  // from also matching a sibling such as "_delta_log2".
  if (name.empty()) return fspath::JoinPath({table_path, "_delta_log"}) + "/";
  return fspath::JoinPath({table_path, "_delta_log", name});
}

Result<std::string> fetchDeltaLogFile(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                      std::string_view table_path, std::string_view name) {
  const std::string path = deltaLogPath(table_path, name);
  auto answer = client.GetObject(repository, ref, path);
  // A request that got no answer passes its own error on; one answered with another status becomes
  // ErrUnexpectedStatus below.
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(Wrapw(ErrUnexpectedStatus, "get delta log json {} status {}", text::Quote(path), answer->status));
  }
  return std::move(answer->body);
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
