#pragma once
// ARNs of policy resources: "arn", the partition "vexmor", a service, a region, an account id and a
// resource id, joined by ":" (split at the first five colons only, so the resource id may hold
// colons). Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::auth {

struct Arn {
  std::string Partition{};
  std::string Service{};
  std::string Region{};
  std::string AccountID{};
  std::string ResourceID{};
};

// ErrInvalidARN for fewer than six fields, a first field other than "arn", a partition other than
// "vexmor", or an empty service or resource id.
Result<Arn> ParseARN(std::string_view text);

// Whether the policy pattern covers the resource: "*" covers anything; otherwise both must parse,
// with equal service, partition and account (the region is not compared), and the pattern's
// resource id must wildcard-match the resource's.
bool ArnMatch(std::string_view pattern, std::string_view resource);

// A statement's resource as a list: a text that starts with "[" and ends with "]" is a JSON array
// of strings ("unmarshal resource: ..." when it is not); an empty one is ErrInvalidARN; anything
// else is a list of one.
Result<std::vector<std::string>> ParsePolicyResourceAsList(std::string_view resource);

}  // namespace vexmor::auth
