/*
 * Decides whether a loop's cycle runs, whether a mirror may be touched, and whether an error means
 * "not found". The functions keep no state, and a flag that cannot be read counts as off.
 */
#include "services/mirroring/cycle.h"

#include "pkg/api/helpers/errors.h"

namespace vexmor::mirroring {

bool ShouldSyncCycle(const Context& ctx, repoman::Service& registry, const logging::Logger& logger) {
  auto enabled = registry.IsMirroringEnabled(ctx);
  // This tests whether the read succeeded, not the flag's value; it must come before the
  // dereference below, which needs a value.
  if (!enabled) {
    logger.WithError(enabled.error()).Error("Failed to read mirroring enabled flag, skipping cycle");
    return false;
  }
  if (!*enabled) {
    logger.Info("Mirroring disabled, skipping cycle");
    return false;
  }
  return true;
}

bool UsableMirrorName(const repoman::model::Mirror& mirror, const logging::Logger& logger) {
  if (repoman::IsRepositoryName(mirror.Name)) return true;
  logger.WithFields({{"mirror", mirror.ID}, {"repository", mirror.Name}})
      .Error("Mirror name is not a valid repository name, leaving the mirror alone");
  return false;
}

bool IsNotFound(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, api::helpers::ErrNotFound)) return true;
  const auto* api_err = errors::As<api::helpers::UserVisibleAPIError>(err);
  return api_err != nullptr && api_err->StatusCode == 404;
}

}  // namespace vexmor::mirroring
