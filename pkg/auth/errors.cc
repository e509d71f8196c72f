/*
 * Builds errors with longer messages that keep the originals as causes, so errors::Is still finds
 * them.
 */
#include "pkg/auth/errors.h"

#include <string>

namespace vexmor::auth {

Error WrapBoth(const Error& outer, const Error& inner) {
  return errors::WithCauses(outer.Message() + ": " + inner.Message(), {outer, inner});
}

Error Suffix(const Error& err, std::string_view rest) {
  return errors::WithCauses(err.Message() + std::string(rest), {err});
}

}  // namespace vexmor::auth
