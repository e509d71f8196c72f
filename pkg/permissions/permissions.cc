/*
 * Checks an action name's colon count first and its service second, so a name wrong in both ways
 * gets ErrInvalidAction.
 */
#include "pkg/permissions/permissions.h"

#include <algorithm>
#include <array>

namespace vexmor::permissions {
namespace {

constexpr std::array<std::string_view, 9> kServices = {"fs", "auth",    "ci",    "retention", "branches",
                                                       "pr", "catalog", "audit", "dataset"};

}  // namespace

Error IsValidAction(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.find(':', colon + 1) != std::string_view::npos) {
    return errors::Wrapf(ErrInvalidAction, "{}", name);
  }
  // The match is exact and case-sensitive: "FS:Read" is refused, and so is ":Read", whose service
  // is empty.
  if (std::find(kServices.begin(), kServices.end(), name.substr(0, colon)) == kServices.end()) {
    return errors::Wrapf(ErrInvalidServiceName, "{}", name);
  }
  return {};
}

}  // namespace vexmor::permissions
