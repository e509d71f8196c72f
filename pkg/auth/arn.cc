/*
 * Splits resource names into fields and decides whether a policy's pattern covers a resource.
 * ArnMatch runs both texts through ParseARN, compares fields exactly, and leaves just the resource
 * id to the wildcard matcher. ParsePolicyResourceAsList stands apart: it unpacks a statement's
 * resource into texts without checking that they are ARNs.
 */
#include "pkg/auth/arn.h"

#include <nlohmann/json.hpp>

#include "pkg/auth/errors.h"
#include "pkg/auth/wildcard/wildcard.h"

namespace vexmor::auth {

Result<Arn> ParseARN(std::string_view text) {
  std::string_view fields[6];
  for (int i = 0; i < 5; ++i) {
    // For arn:vexmor:fs:::repo/a:b the fifth colon ends the empty account id, and repo/a:b stays
    // whole as the last field.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Fail(ErrInvalidARN);
    fields[i] = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  fields[5] = text;
  if (fields[0] != "arn" || fields[1] != "vexmor" || fields[2].empty() || fields[5].empty()) {
    return Fail(ErrInvalidARN);
  }
  return Arn{.Partition = std::string(fields[1]),
             .Service = std::string(fields[2]),
             .Region = std::string(fields[3]),
             .AccountID = std::string(fields[4]),
             .ResourceID = std::string(fields[5])};
}

bool ArnMatch(std::string_view pattern, std::string_view resource) {
  if (pattern == "*") return true;
  auto p = ParseARN(pattern);
  auto r = ParseARN(resource);
  if (!p || !r) return false;
  if (p->Service != r->Service || p->Partition != r->Partition || p->AccountID != r->AccountID) return false;
  return wildcard::Match(p->ResourceID, r->ResourceID);
}

Result<std::vector<std::string>> ParsePolicyResourceAsList(std::string_view resource) {
  if (resource.empty()) return Fail(ErrInvalidARN);
  if (resource.front() != '[' || resource.back() != ']') return std::vector<std::string>{std::string(resource)};
  try {
    // A non-string element makes get throw, and the same catch turns that into an error.
    return nlohmann::json::parse(resource).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Wrap(errors::New(e.what()), "unmarshal resource"));
  }
}

}  // namespace vexmor::auth
