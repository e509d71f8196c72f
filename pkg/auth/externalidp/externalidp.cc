/*
 * Screens external principal ids at two levels: VerifyAssumedRoleARN takes whatever
 * model::ValidateArn passes, up to a size limit, while IsIAMAssumedRoleWithSessionName demands the
 * full assumed-role form.
 */
#include "pkg/auth/externalidp/externalidp.h"

#include <regex>
#include <string>

#include "pkg/auth/model/model.h"

namespace vexmor::auth::externalidp {
namespace {

constexpr size_t kMaxArnLength = 1024;

const std::regex& AssumedRolePattern() {
  // Groups: account id, role name, session name; a whole match always holds all three.
  static const std::regex pattern(R"(^arn:aws:sts::(\d{12}):assumed-role/([^/]+)/([^/]+)$)");
  return pattern;
}

}  // namespace

bool IsIAMAssumedRoleWithSessionName(std::string_view arn) {
  std::match_results<std::string_view::const_iterator> m;
  // The whole text has to match and no group admits a slash, so assumed-role/Dev/alice/x is
  // refused.
  return std::regex_match(arn.begin(), arn.end(), m, AssumedRolePattern()) && m[1].matched && m[2].matched &&
         m[3].matched;
}

Error VerifyAssumedRoleARN(std::string_view arn) {
  if (Error err = model::ValidateArn(arn)) {
    // Both errors stay as causes, so errors::Is finds either one.
    return errors::WithCauses(err.Message() + ": " + ErrInvalidExternalPrincipalID.Message(),
                              {err, ErrInvalidExternalPrincipalID});
  }
  if (arn.size() > kMaxArnLength) {
    return errors::Wrapf(ErrInvalidExternalPrincipalID, "arn exceeds max length {}", kMaxArnLength);
  }
  return {};
}

}  // namespace vexmor::auth::externalidp
